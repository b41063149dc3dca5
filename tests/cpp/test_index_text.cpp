/*
 * Tests IndexText, which holds the JSON text of a PatchIndex written for one payload start and can
 * predict the length of that text at any other start without rewriting it. Moving the start
 * changes how many digits each offset has, so the predictions are checked against write_index_json
 * of an index whose offsets were actually moved. The second test follows the call order remove,
 * then stage, then length, then commit for each replacement, and checks that the committed text
 * reads back to the index.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tensor_patch/index_text.hpp"

using namespace weftpatch;

namespace {

// The payload start the fixture is loaded at; fixture offsets are absolute, so an entry's place
// relative to the start is its offset minus kStart.
constexpr std::uint64_t kStart = 100;

// Views the string's bytes without copying, so the view is usable only while s is alive and
// unchanged.
ByteView as_bytes(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Entries whose offsets sit next to powers of ten, so that moving the start
// by one or two changes their digit counts.
PatchIndex index_near_powers_of_ten() {
    // For example, at start 102 the offsets 998 and 9998 become 1000 and 10000, one digit longer,
    // while at start 99 the offset 100 becomes 99, one digit shorter.
    const std::vector<std::uint64_t> offsets = {kStart, 108, 998, 999, 9998, 9999, 99999};
    PatchIndex index;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        std::string name = "t";
        name += std::to_string(i);
        // Odd entries carry a compression label and even ones none, so the text holds both forms
        // of the optional field.
        const std::optional<std::string> label = i % 2 ? std::optional<std::string>("sparse") : std::nullopt;
        index[name] = TensorPatch{Dtype::F32, {i}, offsets[i], 4, true, label};
    }
    return index;
}

// The length of the whole index written plainly, every entry moved from
// kStart to `start`, the one named `staged` at `staged_offset`.
std::uint64_t plain_length(PatchIndex index, std::uint64_t start, const std::string& staged,
                           std::uint64_t staged_offset) {
    // The index is taken by value, so only the copy is rebased: offset 999 at start 102 becomes
    // 999 - 100 + 102 = 1001. The staged entry takes staged_offset as given.
    for (auto& [name, e] : index) e.data_offset = name == staged ? staged_offset : e.data_offset - kStart + start;
    return write_index_json(index).size();
}

}  // namespace

TEST(IndexText, LengthAtAnyStartIsThatOfTheIndexWrittenWhole) {
    PatchIndex index = index_near_powers_of_ten();
    IndexText text;
    text.load(index, kStart);
    // kept_for holds only for the exact start the text was last built at.
    EXPECT_TRUE(text.kept_for(kStart));
    EXPECT_FALSE(text.kept_for(kStart + 1));
    EXPECT_EQ(text.text().size(), write_index_json(index).size());
    EXPECT_EQ(read_index_json(as_bytes(text.text())).value(), index);

    const std::uint64_t place = 200000;
    auto [added, inserted] = index.try_emplace("new", TensorPatch{Dtype::U8, {}, 0, 0, false, std::nullopt});
    ASSERT_TRUE(inserted);
    // The staged entry is not yet part of the kept text; length below is asked both with its
    // offset at 0 and at start + place.
    text.stage(*added, place);
    // Starts revisited in an order in which neighbouring starts give
    // different digit counts.
    for (std::uint64_t start : {kStart, kStart + 1, kStart + 2, kStart + 1, kStart - 1, kStart}) {
        SCOPED_TRACE(start);
        for (std::uint64_t staged_offset : {std::uint64_t{0}, start + place}) {
            EXPECT_EQ(text.length(start, staged_offset), plain_length(index, start, "new", staged_offset));
        }
    }
}

TEST(IndexText, CommitsKeepTheTextEqualToTheIndex) {
    struct Step {
        std::string name;  // an existing name replaces its entry
        std::int64_t move;  // of the payload start, in bytes
    };
    const std::vector<Step> steps = {
        {"a", 0}, {"b", 1}, {"t3", 0}, {"a", -1}, {"c", 0}, {"t5", 2}, {"d", 0},
    };
    PatchIndex index = index_near_powers_of_ten();
    IndexText text;
    text.load(index, kStart);
    std::uint64_t start = kStart, area_end = 300000;
    std::unordered_map<std::string, std::uint64_t> places;
    for (const auto& [name, e] : index) places[name] = e.data_offset - kStart;

    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The old entry leaves the text before its replacement is staged, so the text never holds
        // two entries of one name.
        if (auto old = index.find(step.name); old != index.end()) text.remove(*old);
        auto [member, inserted] = index.insert_or_assign(step.name, TensorPatch{Dtype::I8, {3}, 0, 3, false, "raw"});
        (void)inserted;
        text.stage(*member, area_end);
        places[step.name] = area_end;
        area_end += 3;
        // The move can be negative; going through int64_t lets -1 take the start from 101 back to
        // 100.
        start = static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + step.move);
        // The length is taken before commit, so the size check after commit shows that commit
        // writes exactly the predicted length.
        const std::uint64_t length = text.length(start, start + places[step.name]);

        text.commit(start);
        EXPECT_TRUE(text.kept_for(start));
        EXPECT_EQ(text.text().size(), length);
        // commit must rewrite data_offset in the index entries themselves, both the staged one and
        // every older one, to the new start plus their place.
        for (const auto& [name, e] : index) EXPECT_EQ(e.data_offset, start + places.at(name)) << name;
        auto back = read_index_json(as_bytes(text.text()));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, index);
    }
}
