// The modules' dialogs, driven as a user drives them from inside the module's own message loop: the acquire
// dialog over several acquisitions with its live routing, and the export dialog's choices and cancel.
#include <cstring>

#include "PluginFixture.h"

namespace plugintest {
namespace {

constexpr uint32_t kPemuLS = 0x10183400;  // SD only, one channel
constexpr uint32_t kRavu2 = 0x10174700;   // SD and HD, two channels

HWND ImportDialog() { return FindWindowA(nullptr, "Pemu HD Import"); }
HWND ExportDialog() { return FindWindowA(nullptr, "Pemu-HD Export"); }

std::vector<std::string> ComboItems(HWND dialog, int id) {
  std::vector<std::string> out;
  const int n = static_cast<int>(SendDlgItemMessageA(dialog, id, CB_GETCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    char text[64] = {};
    SendDlgItemMessageA(dialog, id, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
    out.push_back(text);
  }
  return out;
}

int Selection(HWND dialog, int id) { return static_cast<int>(SendDlgItemMessageA(dialog, id, CB_GETCURSEL, 0, 0)); }

class AcquireDialogTest : public PluginTest {
 protected:
  // Three SD boards running 525 lines; board 1 has two channels.
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS, 32), Board(kRavu2, 32, 32), Board(kPemuLS, 32)}));
    for (size_t b = 0; b < 3; ++b) {
      BoardModel(b).Write(RegGlobalControl, GlobalControl(kStandard525, 4) | 3 << 10);
      BoardModel(b).Write(RegVidProcXptControl, 0x1245);
      BoardModel(b).Write(RegCh2OutputFrame, 8);
    }
  }
  uint32_t Xpt(size_t board) { return BoardModel(board).Read(RegVidProcXptControl); }
};

// Two starts on one dialog: the first shows the lists, follows a board and a source change with the routing
// and imports; the second activates the same dialog, keeps it in front of the host and ends with Done.
TEST_F(AcquireDialogTest, ImportsWithTheChoicesUntilDone) {
  AcquireHost host(Acquire(), suites_);
  HWND first = nullptr;
  int starts = 0;
  const int beeps = ryx::user::BeepCount();
  host.beforeCall = [&](int16_t selector, AcquireRecord&) {
    if (selector != kAcquireStart) return;
    if (++starts == 1) {
      steps_.Post({
          [&] {
            HWND d = first = ImportDialog();
            ASSERT_TRUE(d);
            EXPECT_EQ(GetParent(d), HostWindow());
            EXPECT_EQ(ComboItems(d, 1008), (std::vector<std::string>{"Board 1", "Board 2", "Board 3"}));
            EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, 1008)));
            EXPECT_EQ(Selection(d, 1008), 0);
            EXPECT_EQ(ComboItems(d, 1006), (std::vector<std::string>{"Input1", "Input2", "Input1 + Input2"}));
            EXPECT_EQ(Selection(d, 1006), 0);
            EXPECT_EQ(ComboItems(d, 1007), (std::vector<std::string>{"Field", "Frame"}));
            EXPECT_EQ(Selection(d, 1007), 1);
            EXPECT_FALSE(IsWindowVisible(GetDlgItem(d, 9)));
            EXPECT_EQ(Xpt(0) & 0xF, 2u);  // routed at prepare
            // Choosing the board already chosen changes nothing on the board.
            BoardModel(0).ClearWriteLog();
            ryx::user::ChooseComboItem(GetDlgItem(d, 1008), 0);
          },
          [&] {
            EXPECT_TRUE(BoardModel(0).WriteLog().empty());
            ryx::user::ChooseComboItem(GetDlgItem(ImportDialog(), 1008), 1);
          },
          [&] {
            EXPECT_EQ(Xpt(0), 0x1245u);  // restored on the board left
            EXPECT_EQ(Xpt(1) & 0xF, 2u);
            ryx::user::ChooseComboItem(GetDlgItem(ImportDialog(), 1006), 1);
          },
          [&] {
            EXPECT_EQ(Xpt(1), 0x1235u);
            ryx::user::ChooseComboItem(GetDlgItem(ImportDialog(), 1007), 0);
          },
          [&] { ryx::user::ClickWindow(GetDlgItem(ImportDialog(), 1)); },
      });
    } else {
      steps_.Post({
          [&] {
            EXPECT_EQ(ImportDialog(), first);  // activated, not made again
            SetActiveWindow(ImportDialog());
            SetActiveWindow(HostWindow());  // the user clicks the host window
          },
          [&] {
            EXPECT_EQ(ryx::user::BeepCount(), beeps + 1);
            ryx::user::ClickWindow(GetDlgItem(ImportDialog(), 2));
          },
      });
    }
  };
  RunResult run = host.Run(Interactive());
  EXPECT_TRUE(steps_.Done());
  EXPECT_EQ(run.error, kNoError) << run.problem;
  EXPECT_TRUE(run.cancelled);  // Done
  ASSERT_EQ(run.documents.size(), 1u);
  EXPECT_EQ(run.documents[0].height, 486);
  EXPECT_FALSE(ImportDialog());
  ASSERT_TRUE(run.recorded);
  EXPECT_EQ(DescriptorToText(*run.recorded), DescriptorToText(ImportList({{1, 1, false}})));
  for (size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(Xpt(b), 0x1245u) << b;
    EXPECT_EQ((BoardModel(b).Read(RegGlobalControl) >> 10) & 3, 3u) << b;
  }
}

// Between two starts the host's own loop carries the dialog's messages: a source chosen then reaches the
// module's globals and the board, and finalize restores what that choice routed.
TEST_F(AcquireDialogTest, ChangesBetweenCallsReachTheModule) {
  AcquireHost host(Acquire(), suites_);
  int starts = 0;
  host.beforeCall = [&](int16_t selector, AcquireRecord&) {
    if (selector != kAcquireStart) return;
    if (++starts == 1) {
      steps_.Post({[] { ryx::user::ClickWindow(GetDlgItem(ImportDialog(), 1)); }});
    } else {
      steps_.Post({[] { ryx::user::ClickWindow(GetDlgItem(ImportDialog(), 1)); }});
    }
  };
  host.afterCall = [&](int16_t selector, AcquireRecord&) {
    if (selector != kAcquireFinish || starts != 1) return;
    ryx::user::ChooseComboItem(GetDlgItem(ImportDialog(), 1006), 2);
    ryx::plugintest::PumpMessages();
    EXPECT_EQ(Xpt(0) & 0xFF, 0x32u);
  };
  host.maxAcquisitions = 2;
  RunResult run = host.Run(Interactive());
  EXPECT_EQ(run.error, kNoError) << run.problem;
  ASSERT_EQ(run.documents.size(), 2u);
  EXPECT_EQ(run.documents[0].planes, 3);
  EXPECT_EQ(run.documents[1].planes, 4);  // Input1 + Input2, as chosen between the calls
  EXPECT_EQ(Xpt(0), 0x1245u);
}

// A host without finalize: the dialog closes at the first Import, the one entry is written at finish and the
// board gets its routing back there.
TEST_F(AcquireDialogTest, WithoutFinalizeOneImageIsAcquired) {
  AcquireHost host(Acquire(), suites_);
  steps_.Post({[] { ryx::user::ClickWindow(GetDlgItem(ImportDialog(), 1)); }});
  RunOptions o = Interactive();
  o.canFinalize = false;
  RunResult run = host.Run(o);
  EXPECT_EQ(run.error, kNoError) << run.problem;
  EXPECT_EQ(run.documents.size(), 1u);
  EXPECT_FALSE(ImportDialog());
  ASSERT_TRUE(run.recorded);
  EXPECT_EQ(DescriptorToText(*run.recorded), DescriptorToText(ImportList({{0, 0, true}})));
  EXPECT_EQ(Xpt(0), 0x1245u);
}

TEST_F(AcquireDialogTest, OneBoardIsOfferedAndNotToBeChosen) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS, 32)}));
  AcquireHost host(Acquire(), suites_);
  steps_.Post({[] {
    HWND d = ImportDialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(ComboItems(d, 1008), std::vector<std::string>{"Board 1"});
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, 1008)));
    ryx::user::ClickWindow(GetDlgItem(d, 2));
  }});
  RunResult run = host.Run(Interactive());
  EXPECT_TRUE(run.cancelled);
  EXPECT_TRUE(run.documents.empty());
}

// A replayed action that asks for the dialog: the entry's parameters come up selected.
TEST_F(AcquireDialogTest, AReplayShowsTheEntrysChoices) {
  AcquireHost host(Acquire(), suites_);
  steps_.Post({[] {
    HWND d = ImportDialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(Selection(d, 1008), 2);
    EXPECT_EQ(Selection(d, 1006), 0);
    EXPECT_EQ(Selection(d, 1007), 0);
    ryx::user::ClickWindow(GetDlgItem(d, 1));
  }});
  // The dialog stays for another image until Done.
  host.afterCall = [&](int16_t selector, AcquireRecord&) {
    if (selector == kAcquireFinish) steps_.Post({[] { ryx::user::ClickWindow(GetDlgItem(ImportDialog(), 2)); }});
  };
  RunOptions o = Interactive();
  o.descriptor = ImportList({{2, 0, false}});
  RunResult run = host.Run(o);
  EXPECT_EQ(run.error, kNoError) << run.problem;
  EXPECT_EQ(run.documents.size(), 1u);
  ASSERT_TRUE(run.recorded);
  EXPECT_EQ(DescriptorToText(*run.recorded), DescriptorToText(ImportList({{2, 0, false}})));
}

class ExportDialogTest : public PluginTest {};

TEST_F(ExportDialogTest, TheChoicesGoToTheBoardAndTheAction) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kPemuLS), Board(kRavu2)}));
  BoardModel(1).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  BoardModel(1).Write(RegCh2PCIAccessFrame, 3);
  steps_.Post({
      [] {
        HWND d = ExportDialog();
        ASSERT_TRUE(d);
        EXPECT_EQ(ComboItems(d, 1009), (std::vector<std::string>{"Board 1", "Board 2"}));
        EXPECT_EQ(ComboItems(d, 1006), (std::vector<std::string>{"Channel 1", "Channel 2"}));
        EXPECT_EQ(Selection(d, 1006), 0);
        EXPECT_EQ(IsDlgButtonChecked(d, 1003), BST_UNCHECKED);
        for (int hidden : {1000, 1001, 1002}) EXPECT_FALSE(IsWindowVisible(GetDlgItem(d, hidden))) << hidden;
        ryx::user::ChooseComboItem(GetDlgItem(d, 1009), 1);
        ryx::user::ChooseComboItem(GetDlgItem(d, 1006), 1);
        ryx::user::ClickWindow(GetDlgItem(d, 1003));
      },
      [] { ryx::user::ClickWindow(GetDlgItem(ExportDialog(), IDOK)); },
  });
  ExportHost host(Export(), suites_);
  RunResult run = host.Run(Flat(720, 486, 200), Interactive());
  EXPECT_EQ(run.error, kNoError) << run.problem;
  EXPECT_EQ(run.rowsServed, 486u);
  EXPECT_EQ(BoardModel(1).Read(RegCh2OutputFrame), 3u);
  ASSERT_TRUE(run.recorded);
  EXPECT_EQ(DescriptorToText(*run.recorded),
            "boolean aSpC false\nboolean vEfR true\nenum ExBd NEbo 2Ebo\nenum ExCh NCho TCho\n");
}

// "Video and Key" has no line in the list: the dialog shows no channel, and OK keeps the choice.
TEST_F(ExportDialogTest, AChoiceTheListCannotShowIsKept) {
  ASSERT_NO_FATAL_FAILURE(StartBoards({Board(kRavu2)}));
  BoardModel(0).Write(RegGlobalControl, GlobalControl(kStandard525, 4));
  BoardModel(0).Write(RegCh1PCIAccessFrame, 2);
  steps_.Post({[] {
    HWND d = ExportDialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(Selection(d, 1006), CB_ERR);
    ryx::user::ClickWindow(GetDlgItem(d, IDOK));
  }});
  RunOptions o = Interactive();
  o.descriptor = Descriptor{};
  DescriptorItem choice = Enum("ExCh", "NCho", "KCho");
  o.descriptor->items.push_back(choice);
  ExportHost host(Export(), suites_);
  RunResult run = host.Run(Flat(720, 486, 9), o);
  EXPECT_EQ(run.error, kNoError) << run.problem;
  EXPECT_EQ(BoardModel(0).Read(RegCh1OutputFrame), 2u);
  ASSERT_TRUE(run.recorded);
  EXPECT_NE(DescriptorToText(*run.recorded).find("enum ExCh NCho KCho"), std::string::npos);
}

}  // namespace
}  // namespace plugintest
