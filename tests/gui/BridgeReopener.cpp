// A window that closes, or stops taking handed-over URLs, puts the GUI-thread bridge into its
// shutdown mode for the whole process; each test of a window test program starts with the
// bridge open again.

#include <gtest/gtest.h>

#include "gui/GuiThread.h"

namespace {

class BridgeReopener : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { LeaveGuiShutdown(); }
};

const bool added = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new BridgeReopener);
    return true;
}();

}  // namespace
