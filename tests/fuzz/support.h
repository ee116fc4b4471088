#pragma once
// Small helpers the fuzz targets share.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "util/json.h"

namespace fuzz {

// A folder of its own under the temporary folder for the life of the process, removed at exit. The fuzz
// script points TMPDIR at a folder it clears, for runs the engine kills.
class TempDir {
  public:
    explicit TempDir(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// How deeply "[" and "{" nest outside strings, counted no further than limit + 1. The targets parse
// only texts within the limit themselves, so that a deep input reaches the code under test and not
// the harness's own copies of it.
inline std::size_t NestingDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The input parsed as JSON when it is JSON nested no deeper than 200 levels.
inline std::optional<util::Json> ParseShallow(std::string_view text) {
    if (NestingDepth(text, 200) > 200) return std::nullopt;
    util::Json j = util::Json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Reads an input as a sequence of small values; past its end every read gives zero or empty.
class Reader {
  public:
    explicit Reader(std::string_view data) : data_(data) {}
    bool empty() const { return pos_ >= data_.size(); }
    uint8_t Byte() { return empty() ? 0 : static_cast<uint8_t>(data_[pos_++]); }
    uint64_t Bits64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
        return v;
    }
    // A text whose length is in the first byte, or in the three bytes after a first byte of 255.
    std::string Text() {
        std::size_t n = Byte();
        if (n == 255) {
            n = Byte();
            n = n << 8 | Byte();
            n = n << 8 | Byte();
        }
        n = std::min(n, data_.size() - std::min(pos_, data_.size()));
        std::string s(data_.substr(pos_, n));
        pos_ += n;
        return s;
    }

  private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace fuzz
