// The times a folder shows while closes run in the background: the time
// it had before them (or after a program's last change) while they run and
// once they have run, until the card's time moves again for another reason.
#include "mount/folder_times.h"

#include <gtest/gtest.h>

namespace quillane::mount {
namespace {

constexpr NodeNumber kFolder = 7;

timespec At(time_t seconds) { return timespec{seconds, 0}; }

// A card time that must not be asked for.
timespec NotAsked() {
    ADD_FAILURE() << "the card's time was asked for when it was not needed";
    return {};
}

TEST(FolderTimesTest, AFolderWithoutClosesShowsTheCardsTime) {
    FolderTimes times;
    EXPECT_EQ(times.Shown(kFolder, At(5)).tv_sec, 5);
    // A program's change needs no look at the card.
    times.Changed(kFolder, NotAsked);
    EXPECT_EQ(times.Shown(kFolder, At(6)).tv_sec, 6);
}

TEST(FolderTimesTest, ClosesDoNotMoveTheTimeShownUntilTheCardMovesForAnotherReason) {
    FolderTimes times;
    times.CloseQueued(kFolder, [] { return At(10); });
    times.CloseQueued(kFolder, NotAsked);  // followed already
    EXPECT_EQ(times.Shown(kFolder, At(11)).tv_sec, 10) << "while closes run";
    times.CloseRan(kFolder, NotAsked);  // one of two: nothing settled yet
    EXPECT_EQ(times.Shown(kFolder, At(12)).tv_sec, 10);
    times.CloseRan(kFolder, [] { return At(13); });
    EXPECT_EQ(times.Shown(kFolder, At(13)).tv_sec, 10) << "after its closes ran";
    EXPECT_EQ(times.Shown(kFolder, At(14)).tv_sec, 14) << "the card's time moved again";
    EXPECT_EQ(times.Shown(kFolder + 1, At(3)).tv_sec, 3) << "another folder";
}

TEST(FolderTimesTest, AProgramsChangeIsShownWhileClosesRunAndEndsTheFollowingAfter) {
    FolderTimes times;
    times.CloseQueued(kFolder, [] { return At(10); });
    times.Changed(kFolder, [] { return At(20); });
    EXPECT_EQ(times.Shown(kFolder, At(21)).tv_sec, 20);
    times.CloseRan(kFolder, [] { return At(22); });
    EXPECT_EQ(times.Shown(kFolder, At(22)).tv_sec, 20);
    // With no close left, a change leaves the card's own time to be shown.
    times.Changed(kFolder, NotAsked);
    EXPECT_EQ(times.Shown(kFolder, At(22)).tv_sec, 22);
}

}  // namespace
}  // namespace quillane::mount
