#pragma once
// A fresh quillane.db in a temporary folder of its own for the length of a test: while it lives,
// dbutil::OpenLocalDB opens that file. Header-only; include "testutil/temp_local_db.h".
//
//   testutil::TempLocalDB db;              // initialised schema (InitLocalDB has run)
//   testutil::TempLocalDB raw(false);      // empty file, nothing created yet
//   testutil::TempLocalDB mem(true, "/dev/shm");  // in a folder under another one
//   auto handle = dbutil::OpenLocalDB();

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "common/dbutil/local_db.h"

namespace testutil {

class TempLocalDB {
  public:
    explicit TempLocalDB(bool init = true, const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        static std::atomic<int> counter{0};
        dir_ = base / ("quill_db_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        dbutil::SetLocalDBPathForTesting(path());
        if (init) {
            auto st = dbutil::InitLocalDB();
            EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
        }
    }
    ~TempLocalDB() {
        dbutil::SetLocalDBPathForTesting("");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempLocalDB(const TempLocalDB&) = delete;
    TempLocalDB& operator=(const TempLocalDB&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string path() const { return (dir_ / "quillane.db").string(); }

  private:
    std::filesystem::path dir_;
};

}  // namespace testutil
