/*
 * Feeds candidate timeout texts to forceRestartTimeoutFrom and checks both the seconds it returns
 * and the record it logs. Unset, empty, malformed and non-positive values give 60, values above
 * 3600 are capped there, and the remaining ones are taken as written.
 */
#include "bridge-client/platform/force_restart.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge-client/platform/testing/stderr_capture.h"
#include "log/log.h"

namespace ostrel::bridge {
namespace {

using testing::StderrCapture;

TEST(ForceRestartTimeout, ParsesBoundsAndWarns) {
  struct Case {
    std::optional<std::string> text;
    long seconds;
    std::string warning;  // empty: no record at all
  };
  const std::vector<Case> cases = {
      {std::nullopt, 60, ""},
      {"", 60, ""},
      {"30", 30, ""},
      {"+30", 30, ""},
      {"1", 1, ""},
      {"3600", 3600, ""},
      {"abc", 60, "level=warning msg=\"invalid FORCE_RESTART_TIMEOUT value, using default 60 seconds\" "
                  "error=\"parsing \\\"abc\\\": invalid syntax\" value=abc"},
      {" 30", 60, "msg=\"invalid FORCE_RESTART_TIMEOUT value, using default 60 seconds\""},
      {"30s", 60, "msg=\"invalid FORCE_RESTART_TIMEOUT value, using default 60 seconds\""},
      {"99999999999999999999", 60, "value out of range"},
      {"0", 60, "level=warning msg=\"FORCE_RESTART_TIMEOUT must be positive, using default 60 seconds\" value=0"},
      {"-5", 60, "msg=\"FORCE_RESTART_TIMEOUT must be positive, using default 60 seconds\" value=-5"},
      {"5000", 3600, "level=warning msg=\"FORCE_RESTART_TIMEOUT exceeds maximum of 3600 seconds, capping at 3600\" value=5000"},
  };
  // The expected fragments are in key=value form, so the logger leaves its terminal mode before
  // the first row runs.
  log::standard().set_terminal(false);
  for (const auto& c : cases) {
    // A fresh capture for each row keeps one row's warning from satisfying the next; its
    // destructor puts standard error back.
    StderrCapture capture;
    EXPECT_EQ(forceRestartTimeoutFrom(c.text).count(), c.seconds) << c.text.value_or("<unset>");
    std::string logged = capture.text();
    if (c.warning.empty()) {
      EXPECT_EQ(logged, "") << c.text.value_or("<unset>");
    } else {
      // Rows may give just a part of the record, hence a substring search; a row without a warning
      // demands complete silence.
      EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
    }
  }
}

}  // namespace
}  // namespace ostrel::bridge
