#include "platform/storage/card_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

namespace platform {
namespace {

class CardLockTest : public testing::Test {
protected:
    void SetUp() override {
        char made[] = "/tmp/card-lock-XXXXXX";
        ASSERT_NE(::mkdtemp(made), nullptr);
        dir_ = made;
        for (const char* folder : {"card/DCIM/100", "other"}) std::filesystem::create_directories(dir_ / folder);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string At(const char* relative) const { return (dir_ / relative).string(); }

    std::filesystem::path dir_;
};

// A card is served by one program at a time, and a folder inside a served
// card is part of it: serving that folder, or a folder that holds the card,
// would replace files under the first server.
TEST_F(CardLockTest, ACardAndTheFoldersInsideAndAboveItAreRefusedWhileItIsServed) {
    std::string message;
    std::unique_ptr<CardLock> card = CardLock::Take(At("card"), &message);
    ASSERT_NE(card, nullptr) << message;

    EXPECT_EQ(CardLock::Take(At("card"), &message), nullptr);
    EXPECT_NE(message.find(At("card") + " is already served by "), std::string::npos) << message;
    for (const char* inside : {"card/DCIM", "card/DCIM/100"}) {
        message.clear();
        EXPECT_EQ(CardLock::Take(At(inside), &message), nullptr) << inside;
        EXPECT_NE(message.find(At(inside) + " is inside " + At("card") + ", which is already served by "),
                  std::string::npos)
            << message;
    }
    // Beside it, another card may be served.
    EXPECT_NE(CardLock::Take(At("other"), &message), nullptr) << message;

    // Once it is given up, its folders are free; and while one of them is
    // served, so is the card that holds it, and every folder above.
    card.reset();
    std::unique_ptr<CardLock> inside = CardLock::Take(At("card/DCIM/100"), &message);
    ASSERT_NE(inside, nullptr) << message;
    for (const char* holding : {"card/DCIM", "card"}) {
        message.clear();
        EXPECT_EQ(CardLock::Take(At(holding), &message), nullptr) << holding;
        EXPECT_NE(message.find(At(holding) + " holds " + At("card/DCIM/100") + ", which is already served by "),
                  std::string::npos)
            << message;
    }
    inside.reset();
    EXPECT_NE(CardLock::Take(At("card"), &message), nullptr) << message;
}

}  // namespace
}  // namespace platform
