#pragma once

#include <string>

// Decodes strict standard Base64 (RFC 4648 alphabet, "=" padding to a multiple of four, no line breaks or other
// characters, unused bits zero) in place: `text` becomes the bytes. The decoded form is never longer than the
// text, so a large upload needs no second buffer. Returns false (and leaves `text` unspecified) when the text is
// not strict Base64.
bool decodeBase64InPlace(std::string& text);

// The same on a range of a larger buffer; `size` becomes the number of decoded bytes at `data`.
bool decodeBase64InPlace(char* data, size_t& size);
