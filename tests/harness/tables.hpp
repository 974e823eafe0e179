// SPDX-License-Identifier: MIT
// The tables the copy tests hand the program, made whole or a block at a time.
// Their bytes are patterned so that a lost or moved stretch shows. They may be
// fed through a FIFO, which reports no size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "process.hpp"

namespace tcptable_test {

// The boundaries the program has. The kernel's page is what its tables come in.
// The static room spares the common table any allocation. Whole numbers of the
// huge page make every larger room.
constexpr std::size_t kernel_page = 4096;
constexpr std::size_t static_room = std::size_t{256} * 1024;
constexpr std::size_t huge_page = std::size_t{2} << 20;
// What a test that holds gibibytes asks for beyond the program's copy of the
// content. It is for the rest of the program, for strace, and for the pipes.
constexpr std::size_t spare_memory = std::size_t{256} << 20;

// Bytes that differ from their neighbours, so that a lost, doubled or
// reordered stretch shows.
std::string patterned(std::size_t size);

// Content too large to be held twice, made a block at a time, the same each
// time it is asked for. Each block is patterned, and begins with its own index,
// so that a lost, doubled or reordered block shows. A test that feeds it to the
// program and checks what comes out holds a block of it at a time, never the
// whole.
class generated_content {
public:
    static constexpr std::size_t block = std::size_t{1} << 20;

    explicit generated_content(std::size_t size)
        : size_(size), base_(patterned(block)), current_(base_) {}

    std::size_t size() const { return size_; }
    // The block with `index`, cut short at the end.
    std::string_view block_at(std::size_t index) {
        if (index != index_) {
            current_ = base_;
            std::memcpy(current_.data(), &index, sizeof index);
            index_ = index;
        }
        return std::string_view(current_).substr(
            0, std::min(block, size_ - index * block));
    }

private:
    std::size_t size_;
    std::string base_;
    std::string current_;
    std::size_t index_ = SIZE_MAX;
};

// Feeds the FIFO at `path` once `p` has opened it: a FIFO reports no size,
// so the program has only the content to go by.
void feed_fifo(const process& p, const std::string& path,
               const std::string& text);

// Runs the program on generated content fed through the FIFO at `fifo`. Its
// output is read through a pipe and checked as it comes. Checks its exit, and
// that the output is the content whole and one newline.
void expect_generated_copied(options o, const std::string& fifo,
                             generated_content& content);

}  // namespace tcptable_test
