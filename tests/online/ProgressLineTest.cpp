// The download's progress line uses the user's regional settings (LC_ALL of the test).
#include <gtest/gtest.h>

#include <QLabel>

#include "online/UpdateCheck.h"

namespace kestrano {
namespace {

// Checks that the progress label shows the list's totals in Kb with the regional separators, for
// example 1536000 / 1024 = 1500.00 Kb and 256000 / 1024 = 250.00 Kb/sec. Only German and US
// regions are accepted.
TEST(ProgressLineTest, UsesTheRegionalSeparators) {
    const QString region = qEnvironmentVariable("LC_ALL");
    const QString expected = region.startsWith("de_DE") ? "1.500,00 Kb, speed 250,00 Kb/sec"
                                                        : "1,500.00 Kb, speed 250.00 Kb/sec";
    ASSERT_TRUE(region.startsWith("de_DE") || region.startsWith("en_US"));
    TfmUpdateCheck window;
    ResourceStateList list;
    list.BytesProceed = 1536000;
    list.Speed = 256000.0;
    ResourceStateItem item;
    item.ResourceState = &list;
    item.BytesProceed = 768000;
    // The item points at the list. The expected text is built from the list's byte count and
    // speed, not from the item's own 768000.
    window.clDownLoaderDataItemProceed(item);
    EXPECT_EQ(window.cxLabel1->text(), expected);
}

}  // namespace
}  // namespace kestrano
