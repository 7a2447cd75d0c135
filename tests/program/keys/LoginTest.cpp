#include "program/keys/Login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "tests/program/keys/KeyTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/FileMaker.h"
#include "tests/support/TempDir.h"

namespace {

using keys::KeyFile;
using keys::Login;
using keys::PasswordChangeResult;
using keystest::RecordingMessages;
using testsupport::readFile;

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::writeFile(m_path, keystest::keyFileBytes(Login::kDefaultFactoryPassword, {{"A", "1111"}}));
    }
    testsupport::TempDir m_dir;
    std::string m_path = m_dir.file("KEYS.DAT");
    RecordingMessages m_messages;
    KeyFile m_keyFile{m_path, m_messages};
    Login m_login{m_keyFile, m_messages};
};

struct SenderCase {
    const char* name;
    Login::Sender sender;
    bool showsBox;
};

class WrongPassword : public LoginTest, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(WrongPassword, ShowsTheBoxOnlyWhenTheButtonWasPressed) {
    m_login.setLoginOk(true);
    EXPECT_FALSE(m_login.okBtnClick("WRONG", GetParam().sender));
    EXPECT_FALSE(m_login.loginOk());
    if (GetParam().showsBox)
        EXPECT_EQ(m_messages.boxes, std::vector<std::string>{"[Wrong Password !]"});
    else
        EXPECT_TRUE(m_messages.boxes.empty());
    EXPECT_TRUE(m_messages.reported.empty());
    EXPECT_EQ(m_keyFile.loginKeyWord(), KeyFile::passwordKeyWord("WRONG"));
}

INSTANTIATE_TEST_SUITE_P(Senders, WrongPassword,
                         ::testing::Values(SenderCase{"Button", Login::Sender::Button, true},
                                           SenderCase{"MainWindow", Login::Sender::MainWindow, false},
                                           SenderCase{"None", Login::Sender::None, false}),
                         testsupport::caseName);

TEST_F(LoginTest, FactoryPasswordLogsInSilently) {
    EXPECT_TRUE(m_login.okBtnClick(Login::factoryPassword([](std::string_view) { return std::nullopt; }),
                                   Login::Sender::MainWindow));
    EXPECT_TRUE(m_login.loginOk());
    EXPECT_TRUE(m_messages.boxes.empty());
}

TEST_F(LoginTest, LowerCasePasswordLogsIn) {
    EXPECT_TRUE(m_login.okBtnClick("tidepool", Login::Sender::Button));
    EXPECT_TRUE(m_messages.boxes.empty());
}

TEST_F(LoginTest, MissingKeyFileReportsItAndFails) {
    ::unlink(m_path.c_str());
    EXPECT_FALSE(m_login.okBtnClick("TIDEPOOL", Login::Sender::Button));
    EXPECT_EQ(m_messages.reported, std::vector<std::string>{"[Missing Keys File !]"});
    EXPECT_EQ(m_messages.boxes, std::vector<std::string>{"[Wrong Password !]"});
}

TEST_F(LoginTest, ChangingTwiceInOneRunExpectsTheFirstNewPasswordAsOld) {
    ASSERT_TRUE(m_login.okBtnClick("TIDEPOOL", Login::Sender::MainWindow));
    m_login.setFactoryLogin(true);
    EXPECT_EQ(m_login.changePassword("TIDEPOOL", "FIRST"), PasswordChangeResult::Changed);
    EXPECT_FALSE(m_login.factoryLogin());
    EXPECT_EQ(m_login.changePassword("TIDEPOOL", "SECOND"), PasswordChangeResult::WrongOldPassword);
    EXPECT_EQ(m_messages.boxes, std::vector<std::string>{"[Wrong Password !]"});
    EXPECT_EQ(m_login.changePassword("first", "SECOND"), PasswordChangeResult::Changed);

    // The next start: the factory password no longer opens, the new one does.
    KeyFile nextRun(m_path, m_messages);
    Login nextLogin(nextRun, m_messages);
    EXPECT_FALSE(nextLogin.okBtnClick(Login::kDefaultFactoryPassword, Login::Sender::MainWindow));
    EXPECT_TRUE(nextLogin.okBtnClick("SECOND", Login::Sender::Button));
    EXPECT_EQ(nextRun.findKey("A       ").view(), "1111            ");
}

TEST_F(LoginTest, WrongOldPasswordIsComparedWithTheRunNotTheFile) {
    ASSERT_TRUE(m_login.okBtnClick("TIDEPOOL", Login::Sender::MainWindow));
    const auto before = readFile(m_path);
    EXPECT_EQ(m_login.changePassword("NOTIT", "NEW"), PasswordChangeResult::WrongOldPassword);
    EXPECT_EQ(readFile(m_path), before);
    EXPECT_EQ(m_keyFile.loginKeyWord(), KeyFile::passwordKeyWord("TIDEPOOL"));
}

TEST_F(LoginTest, UnwritableKeyFileChangesNothingAndSaysNothing) {
    ASSERT_TRUE(m_login.okBtnClick("TIDEPOOL", Login::Sender::MainWindow));
    m_login.setFactoryLogin(true);
    ::chmod(m_path.c_str(), 0400);
    const auto before = readFile(m_path);
    EXPECT_EQ(m_login.changePassword("TIDEPOOL", "NEW"), PasswordChangeResult::NotWritten);
    EXPECT_EQ(readFile(m_path), before);
    EXPECT_TRUE(m_login.factoryLogin());
    EXPECT_EQ(m_keyFile.loginKeyWord(), KeyFile::passwordKeyWord("TIDEPOOL"));
    EXPECT_TRUE(m_messages.boxes.empty());
    EXPECT_TRUE(m_messages.reported.empty());
}

struct ChangeOkCase {
    const char* name;
    const char* oldPassword;
    const char* newPassword;
    const char* confirmation;
    bool enabled;
};

class ChangeOkEnabled : public ::testing::TestWithParam<ChangeOkCase> {};

TEST_P(ChangeOkEnabled, FollowsTheThreeFields) {
    const auto& c = GetParam();
    EXPECT_EQ(Login::changeOkEnabled(c.oldPassword, c.newPassword, c.confirmation), c.enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ChangeOkEnabled,
    ::testing::Values(ChangeOkCase{"AllFilled", "OLD", "NEW", "NEW", true},
                      ChangeOkCase{"AllEmpty", "", "", "", false},
                      ChangeOkCase{"OldEmpty", "", "NEW", "NEW", false},
                      ChangeOkCase{"NewEmpty", "OLD", "", "", false},
                      ChangeOkCase{"ConfirmationDiffers", "OLD", "NEW", "NEX", false},
                      ChangeOkCase{"ConfirmationEmpty", "OLD", "NEW", "", false},
                      ChangeOkCase{"NewEqualsOld", "SAME", "SAME", "SAME", false},
                      ChangeOkCase{"NewEqualsOldInOtherCase", "same", "SAME", "Same", false},
                      ChangeOkCase{"TypedInLowerCase", "old", "new", "NEW", true}),
    testsupport::caseName);

TEST(LoginRules, OkNeedsAPassword) {
    EXPECT_FALSE(Login::loginOkEnabled(""));
    EXPECT_TRUE(Login::loginOkEnabled("X"));
}

TEST(LoginRules, FactoryPasswordComesFromItsSetting) {
    std::map<std::string, std::string, std::less<>> settings;
    auto reader = [&](std::string_view name) -> std::optional<std::string> {
        auto it = settings.find(name);
        if (it == settings.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_EQ(Login::factoryPassword(reader), "TIDEPOOL");
    settings["TESSARO_FACTORY_PASSWORD"] = "";
    EXPECT_EQ(Login::factoryPassword(reader), "TIDEPOOL");
    settings["TESSARO_FACTORY_PASSWORD"] = "HARBOUR";
    EXPECT_EQ(Login::factoryPassword(reader), "HARBOUR");
}

}  // namespace
