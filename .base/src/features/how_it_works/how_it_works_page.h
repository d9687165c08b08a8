#pragma once

// The four steps of the dictation pipeline, each in a SectionCard.

#include "widgets/titled_page.h"

class HowItWorksPage : public TitledPage {
    Q_OBJECT
public:
    explicit HowItWorksPage(QWidget* parent = nullptr);
};
