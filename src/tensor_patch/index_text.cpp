/*
 * Keeps the index JSON text and two running sums so that its length at any payload start can be
 * found without rewriting the text. load builds the slots and the text; for each entry added,
 * remove (when an entry is replaced), stage, any number of length calls and then commit run in
 * that order. Each slot holds its payload's place relative to the start, so moving the start
 * changes only the digits of the offsets. One other start's digit sum is cached, and stale_ marks
 * text that still holds a removed member until the next rebuild.
 */
#include "tensor_patch/index_text.hpp"

#include <algorithm>

namespace weftpatch {

namespace {

// Counts digits by repeated division: 0 and 9 give 1, 10 gives 2, 1234 gives 4.
std::uint64_t decimal_digits(std::uint64_t v) {
    std::uint64_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// The member's length less the digits of its current offset.
std::uint64_t fixed_length(const IndexText::Member& m) {
    return index_member_length(m.first, m.second) - decimal_digits(m.second.data_offset);
}

}  // namespace

void IndexText::load(PatchIndex& index, std::uint64_t start) {
    reset();
    slots_.reserve(index.size());
    // A place is unsigned: an offset below `start` (a file not written here)
    // wraps, and `start` plus the place gives the offset back.
    for (Member& m : index) slots_.push_back(Slot{&m, m.second.data_offset - start, fixed_length(m)});
    rebuild(start);
    loaded_ = true;
}

void IndexText::reset() noexcept { *this = IndexText(); }

void IndexText::remove(const Member& member) {
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.member == &member; });
    if (it == slots_.end()) return;
    fixed_len_ -= it->fixed_len;
    // digits_ holds the digit sum at start_, so the removed slot's offset there is start_ plus its
    // place.
    digits_ -= decimal_digits(start_ + it->place);
    slots_.erase(it);
    // The cached probe and the text both still count the removed member, so neither can be used as
    // they are.
    probed_ = false;
    stale_ = true;
}

void IndexText::stage(Member& member, std::uint64_t place) { staged_ = Slot{&member, place, fixed_length(member)}; }

std::uint64_t IndexText::length(std::uint64_t start, std::uint64_t staged_offset) {
    const std::uint64_t members = slots_.size() + (staged_.member ? 1 : 0);
    // For example, two tracked members with fixed_len 50 each and offsets 100 and 140 at `start`
    // give 2 + 1 + 100 + 6 = 109.
    std::uint64_t len = 2 + (members ? members - 1 : 0) + fixed_len_ + digits_at(start);  // braces, commas
    if (staged_.member) len += staged_.fixed_len + decimal_digits(staged_offset);
    return len;
}

void IndexText::commit(std::uint64_t start) {
    // This is set first so that rebuild or append_to_text writes the staged member's new offset.
    if (staged_.member) staged_.member->second.data_offset = start + staged_.place;
    if (start != start_ || stale_) {
        for (const Slot& s : slots_) s.member->second.data_offset = start + s.place;
        if (staged_.member) slots_.push_back(staged_);
        rebuild(start);
    } else if (staged_.member) {
        append_to_text(staged_);
        slots_.push_back(staged_);
        fixed_len_ += staged_.fixed_len;
        digits_ += decimal_digits(staged_.member->second.data_offset);
    }
    staged_ = Slot{nullptr, 0, 0};
    probed_ = false;
}

std::uint64_t IndexText::digits_at(std::uint64_t start) {
    if (start == start_) return digits_;
    // Only one other start is cached, so repeated asks at the same trial start cost one walk over
    // the slots.
    if (!probed_ || probed_start_ != start) {
        std::uint64_t sum = 0;
        for (const Slot& s : slots_) sum += decimal_digits(start + s.place);
        probed_start_ = start;
        probed_digits_ = sum;
        probed_ = true;
    }
    return probed_digits_;
}

void IndexText::rebuild(std::uint64_t start) {
    text_.assign(1, '{');
    fixed_len_ = 0;
    digits_ = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& s = slots_[i];
        if (i) text_.push_back(',');
        append_index_member(text_, s.member->first, s.member->second);
        fixed_len_ += s.fixed_len;
        digits_ += decimal_digits(start + s.place);
    }
    text_.push_back('}');
    start_ = start;
    stale_ = false;
    probed_ = false;
}

// Before `slot` joins slots_: the text ends in the closing brace.
void IndexText::append_to_text(const Slot& slot) {
    text_.pop_back();
    if (!slots_.empty()) text_.push_back(',');
    append_index_member(text_, slot.member->first, slot.member->second);
    text_.push_back('}');
}

}  // namespace weftpatch
