#include "foundation/TextUtils.h"

void cutAtControl(std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) < 32) {
            text.resize(i);
            return;
        }
    }
}

void addBackslash(std::string& path) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
}
