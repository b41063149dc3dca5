// The index JSON of a patch being written, kept serialised from one
// `write_patch` to the next, so that adding an entry costs the entry's own
// bytes instead of the whole index's.
//
// Members stay in the order they were added; the key order of the index
// carries no meaning. Every stored payload keeps its place inside the payload
// area, and an entry's `data_offset` is the payload start plus that place. The
// text is kept for one payload start: when the start moves, every offset
// changes and the text is built again. That happens only when the header
// gains or loses a digit, a step that moves every stored payload anyway; and
// when an entry is replaced.
//
// Only the offsets depend on the payload start, so the text's length at any
// start is a fixed part plus the decimal digits of the offsets. That length is
// what settling the header length asks for, pass after pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tensor_patch/records.hpp"

namespace weftpatch {

class IndexText {
public:
    // A name and its entry, owned by the index. The members of an
    // unordered_map keep their addresses until erased, also when it rehashes
    // or is moved.
    using Member = PatchIndex::value_type;

    // Whether the text is kept for the payload area starting at `start`.
    bool kept_for(std::uint64_t start) const noexcept { return loaded_ && start == start_; }
    // Takes every member of `index` in the index's own order, each payload at
    // its `data_offset` less `start`, and builds the text. Drops a staged
    // member.
    void load(PatchIndex& index, std::uint64_t start);
    // Forgets everything; `kept_for` is false until the next `load`.
    void reset() noexcept;

    // Stops tracking `member`, whose entry is about to be replaced. Call it
    // before the entry changes: its current offset says what leaves the text.
    void remove(const Member& member);
    // Sets `member` aside as the one being added, its payload at `place`.
    // It counts in `length` from now on and joins the text at `commit`.
    void stage(Member& member, std::uint64_t place);
    // The byte length of the index JSON with every tracked member's payload
    // at `start` plus its place and the staged member's `data_offset` equal to
    // `staged_offset`. Costs a pass over all members only for a start other
    // than the one the text is kept for, and then once per start.
    std::uint64_t length(std::uint64_t start, std::uint64_t staged_offset);
    // Sets every member's `data_offset` to `start` plus its place, adds the
    // staged member and brings the text up to date for `start`.
    void commit(std::uint64_t start);

    const std::string& text() const noexcept { return text_; }

private:
    struct Slot {
        Member* member;
        std::uint64_t place;
        std::uint64_t fixed_len;  // the member's length less its offset's digits
    };

    std::uint64_t digits_at(std::uint64_t start);
    void rebuild(std::uint64_t start);
    void append_to_text(const Slot& slot);

    std::vector<Slot> slots_;  // in the order of the text
    std::string text_;
    std::uint64_t start_ = 0;
    // Sum over the tracked members of their length less their offset's
    // digits; and the sum of those digits at start_.
    std::uint64_t fixed_len_ = 0;
    std::uint64_t digits_ = 0;
    // The last other start `length` was asked about, and the digits there.
    std::uint64_t probed_start_ = 0;
    std::uint64_t probed_digits_ = 0;
    bool probed_ = false;
    // The member being added: not yet in slots_ nor in the text.
    Slot staged_{nullptr, 0, 0};
    bool loaded_ = false;
    bool stale_ = false;  // a member left slots_ but is still in text_
};

}  // namespace weftpatch
