#pragma once

#include <string>
#include <vector>

// The offline polisher for Chinese dictation: removes fillers, collapses stutters and repeated words, applies
// spoken self-corrections, makes punctuation full-width in Chinese text, spaces Chinese from Latin letters and
// digits, and ends the sentence. Every kind of change it made is reported in `changes`, in Chinese.
struct PolishOutcome {
    std::string polished;
    std::vector<std::string> changes;
};

PolishOutcome polishDictation(const std::string& text);

// The same, leaving every occurrence of the given terms exactly as written (not spaced, re-punctuated, or taken for
// a filler or a repeat).
PolishOutcome polishDictation(const std::string& text, const std::vector<std::string>& keptTerms);
