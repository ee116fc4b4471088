#pragma once
// Runs a test under a comma-decimal locale (de_DE.UTF-8), as the window toolkit sets it from a German
// user's environment. The locale is compiled with localedef into a temporary folder of its own, so the
// machine needs the locale sources (Debian's `locales`) but no generated locale. Header-only.
//
//   testutil::CommaLocale de;
//   ASSERT_TRUE(de.active()) << de.why();
//   ... code under test ...                 // the previous locale is back when `de` goes

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace testutil {

class CommaLocale {
  public:
    CommaLocale() {
        const char* before = std::setlocale(LC_ALL, nullptr);
        previous_ = before ? before : "C";
        if (const char* loc = std::getenv("LOCPATH")) previous_locpath_ = loc, had_locpath_ = true;

        dir_ = std::filesystem::temp_directory_path() / ("quill_locale_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::string target = (dir_ / "de_DE.UTF-8").string();
        if (!std::filesystem::exists(target)) {
            std::string cmd = "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0 && !std::filesystem::exists(target)) {
                why_ = "localedef could not build de_DE.UTF-8 (is the locales package installed?)";
                return;
            }
        }
        setenv("LOCPATH", dir_.c_str(), 1);
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
            why_ = "setlocale(de_DE.UTF-8) failed";
            return;
        }
        const std::lconv* lc = std::localeconv();
        if (!lc || std::string(lc->decimal_point) != ",") {
            why_ = "de_DE.UTF-8 does not use a decimal comma here";
            return;
        }
        active_ = true;
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, previous_.c_str());
        if (had_locpath_)
            setenv("LOCPATH", previous_locpath_.c_str(), 1);
        else
            unsetenv("LOCPATH");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const { return active_; }
    const std::string& why() const { return why_; }

  private:
    std::filesystem::path dir_;
    std::string previous_;
    std::string previous_locpath_;
    bool had_locpath_ = false;
    bool active_ = false;
    std::string why_;
};

}  // namespace testutil
