// Small text helpers shared by every layer. Texts are byte strings; nothing here
// allocates beyond the string it is given.
#pragma once

#include <string>

// Ends the text at its first byte below 32.
void cutAtControl(std::string& text);
// Appends the path separator "/" unless the path is empty or already ends with one.
void addBackslash(std::string& path);
