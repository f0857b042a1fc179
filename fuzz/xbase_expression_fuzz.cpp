// Filter and sort texts against a fixed table layout: parsing must refuse or
// accept without fault, and an accepted expression must evaluate on any row.
#include "platform/xbase/Expression.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

xbase::TableLayout makeLayout() {
    xbase::TableLayout l;
    xbase::buildLayout({{"USER", 'C', 64, 0, false},
                        {"NUM", 'N', 11, 0, false},
                        {"FLAG", 'N', 1, 0, false},
                        {"SUBJECT", 'M', 10, 0, false},
                        {"FROMNAME", 'C', 64, 0, true}},
                       l);
    return l;
}

class Row : public xbase::RowSource {
  public:
    explicit Row(const xbase::TableLayout& l, uint8_t seed) : bytes_(l.recordLength, ' ') {
        // Byte 0, the deletion mark in this table format, stays blank. The rest are printable, 32
        // to 126: seed 200 at i = 1 gives 32 + 201 % 95 = 43, a plus sign.
        for (size_t i = 1; i < bytes_.size(); ++i)
            bytes_[i] = uint8_t(' ' + (seed + i) % 95);
    }
    const uint8_t* recordBytes() const override { return bytes_.data(); }
    // The text names the field asked for and the call always succeeds, so memo errors are not
    // exercised here.
    int32_t memoText(int32_t field, std::string& text) override {
        text = "memo " + std::to_string(field);
        return 0;
    }

  private:
    std::vector<uint8_t> bytes_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The layout does not depend on the input, so it is built once and shared by all runs.
    static const xbase::TableLayout layout = makeLayout();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    xbase::Expression filter, sort;
    Row rows[] = {Row(layout, 0), Row(layout, 7), Row(layout, 200)};
    if (filter.parseFilter(text, layout) == 0)
        for (Row& r : rows)
            filter.matches(r);
    // The same text is tried again as a sort, on its own Expression, whether or not it was
    // accepted as a filter. One key is reused across the rows.
    if (sort.parseSort(text, layout) == 0) {
        xbase::SortKey key;
        for (Row& r : rows)
            sort.sortKey(r, key);
    }
    return 0;
}
