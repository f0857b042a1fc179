// Table files of any content: the header reader must refuse damage without
// fault, and a table that opens must be readable row by row, memos included.
#include "platform/xbase/Table.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string& directoryName() {
    static std::string name;
    return name;
}

void removeDirectory() {
    const std::string& d = directoryName();
    for (const char* f :
         {"/F.DBF", "/F.FPT", "/F.DBF.new", "/F.FPT.new", "/F.DBF.commit", "/quillon.lock"})
        unlink((d + f).c_str());
    rmdir(d.c_str());
}

std::string workDirectory() {
    std::string tmpl = "/tmp/xbase-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    directoryName() = tmpl;
    atexit(removeDirectory);
    return tmpl;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = workDirectory();
    xbase::TableLayout layout;
    if (xbase::parseHeader(data, size, layout) == 0) xbase::checkFileSize(layout, size);

    // The input's first two bytes split it into a data file and a memo file.
    if (size < 2) return 0;
    size_t split = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    writeFile(dir + "/F.DBF", data + 2, split);
    writeFile(dir + "/F.FPT", data + 2 + split, size - 2 - split);
    xbase::Context cx;
    auto t = xbase::Table::open(cx, dir + "/F");
    if (!t) return 0;
    int rows = 0;
    for (int32_t rc = t->top(); rc == 0 && rows < 1000; rc = t->skip(1), ++rows) {
        for (int32_t j = 1; j <= t->fieldCount(); ++j) {
            xbase::Field* f = t->field(j);
            f->text();
            f->number();
            f->isNull();
        }
        t->deleted();
    }
    return 0;
}
