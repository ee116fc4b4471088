#pragma once
// A writer on a thread of its own that writes again and again beside an operation under test (a collector
// storing page after page, say), to show that none of its writes fails while the operation runs.
// Header-only; include "testutil/writer_beside.h".
//
//   testutil::WriterBeside writer([&](int i) { return db->Exec("insert into b values(?)", {i}); });
//   writer.Begin();                      // the writes done from now on count as beside the operation
//   auto st = db->Compact();
//   writer.Stop();                       // after the write under way
//   EXPECT_TRUE(writer.failures().empty());
//   EXPECT_GE(writer.beside(), 1);

#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

namespace testutil {

class WriterBeside {
  public:
    // Starts writing: write(0), write(1), ...; returns once the first write is done.
    explicit WriterBeside(std::function<util::Status(int i)> write) : write_(std::move(write)) {
        std::latch first_done(1);
        thread_ = std::thread([this, &first_done] {
            for (int i = 0; !stop_; ++i) {
                auto st = write_(i);
                if (!st)
                    failures_.push_back(std::to_string(i) + ": " + st.error().message);
                else if (begun_)
                    ++beside_;
                if (i == 0) first_done.count_down();
            }
        });
        first_done.wait();
    }
    WriterBeside(const WriterBeside&) = delete;
    WriterBeside& operator=(const WriterBeside&) = delete;
    ~WriterBeside() { Stop(); }

    void Begin() { begun_ = true; }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // After Stop: the failed writes ("i: error"), and the writes done once Begin was called.
    const std::vector<std::string>& failures() const { return failures_; }
    int beside() const { return beside_; }
    std::string FirstFailure() const {
        return failures_.empty() ? "" : std::to_string(failures_.size()) + " writes failed, the first " + failures_[0];
    }

  private:
    std::function<util::Status(int)> write_;
    std::atomic<bool> begun_{false}, stop_{false};
    std::atomic<int> beside_{0};
    std::vector<std::string> failures_;  // written by the thread until Stop joins it
    std::thread thread_;
};

}  // namespace testutil
