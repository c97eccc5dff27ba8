// SPDX-License-Identifier: GPL-3.0-or-later
// The main window on a real X server (the test runs under testing/with-xvfb).

#include "ui/main_window.h"

#include <fcntl.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <functional>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_support.h"
#include "testing/wav.h"
#include "ui/message_box.h"

namespace ondrel {
namespace {

using testing::capture_fd;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScopedWorkingDirectory;
using testing::TempDir;
using testing::write_file;

struct Box {
  QMessageBox::Icon icon;
  std::string title;
  std::string message;
  bool over_root;
  bool operator==(const Box&) const = default;
};

void PrintTo(const Box& box, std::ostream* out) {
  *out << "icon " << box.icon << " \"" << box.title << "\": \"" << box.message << "\""
       << (box.over_root ? " over the window" : " elsewhere");
}

class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() : working_directory_(work_.path()) {
    window_.root.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_.root));
  }

  // Runs `action`, calling `handle` on each modal dialog that opens while
  // it runs, and returns what was printed on standard output.
  std::string with_modal_dialogs(const std::function<void()>& action,
                                 const std::function<void(QDialog*)>& handle) {
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        if (dialog->isVisible() && !dialog->property("handled").toBool()) {
          dialog->setProperty("handled", true);
          handle(dialog);
        }
      }
    });
    timer.start();
    return capture_fd(1, action);
  }

  // Runs `action` and records every message box it shows, dismissing each.
  std::vector<Box> boxes_after(const std::function<void()>& action,
                               std::string* printed = nullptr) {
    std::vector<Box> boxes;
    const std::string out = with_modal_dialogs(action, [&](QDialog* dialog) {
      auto* box = qobject_cast<QMessageBox*>(dialog);
      ASSERT_NE(box, nullptr) << "a dialog other than a message box opened";
      // Without the zero-width spaces that let a long name wrap: the text
      // as the user reads it and assistive technology hears it.
      boxes.push_back({box->icon(), box->windowTitle().toStdString(),
                       box->text().remove(QChar(0x200B)).toStdString(),
                       box->parentWidget() == &window_.root && box->isModal()});
      box->accept();
    });
    if (printed) *printed = out;
    return boxes;
  }

  // Clicks Browse and lets `act` work the open-file dialog.
  std::string browse(const std::function<void(QFileDialog*)>& act) {
    return with_modal_dialogs([&] { window_.browse_button->click(); },
                              [&](QDialog* dialog) {
                                auto* file_dialog = qobject_cast<QFileDialog*>(dialog);
                                ASSERT_NE(file_dialog, nullptr);
                                act(file_dialog);
                              });
  }

  TempDir work_;  // the working directory during the test
  ScopedWorkingDirectory working_directory_;
  MainWindow window_;
};

// Puts `path` in the dialog's file name field and accepts, as a user who
// knows the path would.
void choose(QFileDialog* dialog, const QString& path) {
  auto* name_field = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name_field, nullptr);
  // Pasted whole: typed key by key, the dialog follows each "/" into a
  // folder while it is still listing the one before.
  name_field->setText(path);
  static_cast<QDialog*>(dialog)->accept();
}

int entries_count(const std::string& directory) {
  return std::distance(std::filesystem::directory_iterator(directory),
                       std::filesystem::directory_iterator());
}

int bottom(const QWidget* widget) { return widget->y() + widget->height(); }

TEST_F(MainWindowTest, ShowsItsControlsInOrderWithTheirTextsAndSizes) {
  EXPECT_EQ(window_.root.windowTitle(), "Ondrel 1.0");
  EXPECT_EQ(window_.root.size(), QSize(400, 180));
  EXPECT_EQ(window_.label->text(), "Select an audio file to reverse:");
  EXPECT_EQ(window_.file_entry->text(), "");
  EXPECT_EQ(window_.browse_button->text(), "Browse");
  EXPECT_EQ(window_.reverse_button->text(), "Reverse Audio");

  const int average = window_.file_entry->fontMetrics().averageCharWidth();
  EXPECT_GE(window_.file_entry->width(), 40 * average);
  EXPECT_LE(window_.file_entry->width(), 40 * average + 16);  // frame, margins
  EXPECT_EQ(window_.browse_button->size(), window_.browse_button->sizeHint());
  EXPECT_EQ(window_.reverse_button->size(), window_.reverse_button->sizeHint());
  EXPECT_EQ(window_.label->size(), window_.label->sizeHint());
  EXPECT_EQ(window_.label->buddy(), window_.file_entry);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(window_.file_entry)->text(QAccessible::Name),
            "Select an audio file to reverse:");
  // A window to assistive technology, as Qt's own main windows are.
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&window_.root);
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(window->text(QAccessible::Name), "Ondrel 1.0");
}

// Also run at QT_SCALE_FACTOR=2, as on a high-density screen: the gaps and
// the centring are the same in the window's own units, so twice as many
// pixels on the screen.
TEST_F(MainWindowTest, StacksTheControlsFromTheTopWithFixedGapsCentred) {
  const double scale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                           ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                           : 1.0;
  EXPECT_EQ(window_.root.devicePixelRatio(), scale);
  EXPECT_EQ(window_.root.grab().size(), window_.root.size() * scale);
  EXPECT_EQ(window_.root.minimumSize(), QSize(0, 0));
  // Narrower than the field too: the window sets no minimum size.
  for (const QSize size : {QSize(400, 180), QSize(700, 500), QSize(420, 200), QSize(200, 180)}) {
    SCOPED_TRACE(size.width());
    window_.root.resize(size);
    QTest::qWait(50);
    EXPECT_EQ(window_.root.size(), size);
    EXPECT_EQ(window_.label->y(), 10);
    EXPECT_EQ(window_.file_entry->y() - bottom(window_.label), 15);
    EXPECT_EQ(window_.browse_button->y() - bottom(window_.file_entry), 10);
    EXPECT_EQ(window_.reverse_button->y() - bottom(window_.browse_button), 20);
    for (const QWidget* control :
         {static_cast<QWidget*>(window_.label), static_cast<QWidget*>(window_.file_entry),
          static_cast<QWidget*>(window_.browse_button),
          static_cast<QWidget*>(window_.reverse_button)}) {
      if (control->width() <= size.width()) {
        EXPECT_NEAR(control->geometry().center().x(), size.width() / 2, 1);
      } else {
        EXPECT_EQ(control->x(), 0);  // wider than the window: cut off on the right
      }
    }
  }
}

TEST_F(MainWindowTest, EnterInTheFieldDoesNothing) {
  write_file(work_ / "song.wav", "");
  QTest::keyClicks(window_.file_entry, "song.wav");
  std::string printed;
  EXPECT_THAT(boxes_after(
                  [&] {
                    QTest::keyClick(window_.file_entry, Qt::Key_Return);
                    QTest::keyClick(window_.file_entry, Qt::Key_Enter);
                    QTest::qWait(200);
                  },
                  &printed),
              IsEmpty());
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(std::filesystem::exists(work_ / "song_reversed.wav"));
}

// Return and the keypad's Enter press the focused button, as Space does.
TEST_F(MainWindowTest, ReturnOrEnterPressesTheFocusedButton) {
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  } keys[] = {{Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}};
  for (const auto& [key, modifiers] : keys) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString());
    window_.file_entry->clear();
    window_.reverse_button->setFocus();
    EXPECT_THAT(boxes_after([&] { QTest::keyClick(window_.reverse_button, key, modifiers); }),
                ElementsAre(Box{QMessageBox::Critical, "Error",
                                "Please select an audio file first!", true}));

    window_.file_entry->setText("typed.wav");
    window_.browse_button->setFocus();
    QString title;
    const std::string printed =
        with_modal_dialogs([&] { QTest::keyClick(window_.browse_button, key, modifiers); },
                           [&](QDialog* dialog) {
                             title = dialog->windowTitle();
                             dialog->reject();
                           });
    EXPECT_EQ(title, "Select an Audio File");
    EXPECT_EQ(printed, "No file selected.\n");
  }
}

// Return on Reverse Audio does what a click does: the same console lines,
// the same box and the same copy.
TEST_F(MainWindowTest, ReturnOnReverseAudioReversesAsAClickDoes) {
  testing::write_wav(work_ / "tone.wav", testing::ramp(1000));
  window_.file_entry->setText("tone.wav");
  window_.reverse_button->setFocus();
  std::string printed;
  std::vector<Box> boxes;
  capture_fd(2, [&] {
    boxes = boxes_after([&] { QTest::keyClick(window_.reverse_button, Qt::Key_Return); }, &printed);
  });
  EXPECT_THAT(boxes, ElementsAre(Box{QMessageBox::Information, "Success",
                                     "Reversed audio saved as: tone_reversed.wav", true}));
  EXPECT_EQ(printed,
            "Selected file: tone.wav\n"
            "Running FFmpeg command: ffmpeg -i tone.wav -filter_complex areverse "
            "tone_reversed.wav\n");
  const auto copy = testing::read_wav(work_ / "tone_reversed.wav");
  ASSERT_TRUE(copy.has_value());
  const auto frames = testing::ramp(1000);
  EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin(), frames.rend()));
}

TEST_F(MainWindowTest, BrowseCancelKeepsTheTextAndSaysSo) {
  window_.file_entry->setText("typed/path.wav");
  window_.browse_button->setFocus();
  const std::string printed = browse([](QFileDialog* dialog) { dialog->reject(); });
  EXPECT_EQ(window_.file_entry->text(), "typed/path.wav");
  EXPECT_EQ(printed, "No file selected.\n");
  EXPECT_EQ(window_.root.focusWidget(), window_.browse_button);
}

// Once Browse has filled the field, the next step is Reverse Audio: it has
// the focus, so Return reverses the chosen file rather than browsing again.
TEST_F(MainWindowTest, AfterBrowseReturnReversesTheChosenFile) {
  testing::write_wav(work_ / "chosen.wav", testing::ramp(1000));
  window_.browse_button->setFocus();
  browse([&](QFileDialog* dialog) { choose(dialog, "chosen.wav"); });
  EXPECT_EQ(window_.root.focusWidget(), window_.reverse_button);

  std::vector<std::string> opened;  // the titles of the dialogs Return opened
  capture_fd(2, [&] {
    with_modal_dialogs([&] { QTest::keyClick(window_.root.focusWidget(), Qt::Key_Return); },
                       [&](QDialog* dialog) {
                         opened.push_back(dialog->windowTitle().toStdString());
                         if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                           opened.push_back(box->text().remove(QChar(0x200B)).toStdString());
                         }
                         dialog->reject();
                       });
  });
  const std::string copy = work_ / "chosen_reversed.wav";
  EXPECT_THAT(opened, ElementsAre("Success", "Reversed audio saved as: " + copy));
  EXPECT_TRUE(std::filesystem::exists(copy));
}

// Also run at QT_SCALE_FACTOR=2 on the 800-pixel-high screen, where Qt's
// own size for the dialog would put its buttons below the screen's edge.
TEST_F(MainWindowTest, BrowseDialogFitsOnTheScreen) {
  QRect dialog_geometry;
  QRect screen;
  browse([&](QFileDialog* dialog) {
    dialog_geometry = dialog->frameGeometry();
    screen = dialog->screen()->availableGeometry();
    dialog->reject();
  });
  EXPECT_TRUE(screen.contains(dialog_geometry))
      << "dialog " << dialog_geometry.width() << "x" << dialog_geometry.height() << " at "
      << dialog_geometry.x() << "," << dialog_geometry.y() << " on a screen of " << screen.width()
      << "x" << screen.height();
}

// Ctrl+Q and Ctrl+W close the window, as Escape closes a box.
TEST_F(MainWindowTest, CtrlQOrCtrlWClosesTheWindow) {
  QApplication::setQuitOnLastWindowClosed(false);
  for (const Qt::Key key : {Qt::Key_Q, Qt::Key_W}) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString());
    window_.root.show();
    // Shortcuts work in the active window.
    window_.root.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_.root));
    window_.file_entry->setFocus();
    QTest::keyClick(window_.file_entry, key, Qt::ControlModifier);
    EXPECT_FALSE(window_.root.isVisible());
  }
  window_.root.show();
  QTest::keyClick(window_.file_entry, Qt::Key_Q);  // without Ctrl: typed
  EXPECT_TRUE(window_.root.isVisible());
  EXPECT_EQ(window_.file_entry->text(), "q");
  QApplication::setQuitOnLastWindowClosed(true);
}

TEST_F(MainWindowTest, BrowseOpensAtTheWorkingDirectoryAndReplacesTheText) {
  TempDir elsewhere;
  write_file(elsewhere / "other.mp3", "");
  window_.file_entry->setText("typed by hand");
  for (int click = 0; click < 2; ++click) {
    SCOPED_TRACE(click);
    browse([&](QFileDialog* dialog) {
      EXPECT_EQ(dialog->windowTitle(), "Select an Audio File");
      EXPECT_EQ(dialog->nameFilters(), QStringList{"All Files (*.*)"});
      EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
      EXPECT_EQ(dialog->directory().absolutePath(), QString::fromStdString(work_.path()));
      choose(dialog, QString::fromStdString(elsewhere / "other.mp3"));
    });
    EXPECT_EQ(window_.file_entry->text().toStdString(), elsewhere / "other.mp3");
  }
}

// The names the dialog's file list shows for the folder it is in.
QStringList listed_names(QFileDialog* dialog) {
  QStringList names;
  auto* view = dialog->findChild<QListView*>("listView");
  if (view == nullptr) return names;
  const QModelIndex folder = view->rootIndex();
  for (int row = 0; row < view->model()->rowCount(folder); ++row) {
    names << view->model()->index(row, 0, folder).data().toString();
  }
  return names;
}

TEST_F(MainWindowTest, BrowseListsFilesWithoutADot) {
  write_file(work_ / "song.wav", "");
  write_file(work_ / "track", "");
  browse([](QFileDialog* dialog) {
    // The list fills in from another thread; song.wav shows it has.
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed_names(dialog).contains("song.wav"); }));
    EXPECT_TRUE(listed_names(dialog).contains("track"))
        << listed_names(dialog).join(", ").toStdString();
    choose(dialog, "track");
  });
  EXPECT_EQ(window_.file_entry->text().toStdString(), work_ / "track");
}

TEST_F(MainWindowTest, ReverseWithAnEmptyFieldShowsTheErrorOverTheWindow) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string printed;
    EXPECT_THAT(boxes_after([&] { window_.reverse_button->click(); }, &printed),
                ElementsAre(Box{QMessageBox::Critical, "Error",
                                "Please select an audio file first!", true}));
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(window_.root.isVisible());
  }
}

TEST_F(MainWindowTest, ReversesThePathAsTypedAfterBrowsing) {
  testing::write_wav(work_ / "chosen.wav", testing::ramp(1000));
  testing::write_wav(work_ / "typed.wav", testing::ramp(2000));
  browse(
      [&](QFileDialog* dialog) { choose(dialog, QString::fromStdString(work_ / "chosen.wav")); });
  window_.file_entry->selectAll();
  QTest::keyClicks(window_.file_entry, "typed.wav");

  std::vector<Box> boxes;
  capture_fd(2, [&] { boxes = boxes_after([&] { window_.reverse_button->click(); }); });
  EXPECT_THAT(boxes, ElementsAre(Box{QMessageBox::Information, "Success",
                                     "Reversed audio saved as: typed_reversed.wav", true}));
  EXPECT_TRUE(std::filesystem::exists(work_ / "typed_reversed.wav"));
  EXPECT_FALSE(std::filesystem::exists(work_ / "chosen_reversed.wav"));
}

// What a box shows as its text: the label's text and format, and what the
// label hands to assistive technology (markup turned into what it displays).
struct ShownText {
  std::string text;
  Qt::TextFormat format;
  std::string heard;
  bool operator==(const ShownText&) const = default;
};

void PrintTo(const ShownText& shown, std::ostream* out) {
  *out << "\"" << shown.text << "\" in format " << shown.format << ", heard as \"" << shown.heard
       << "\"";
}

ShownText shown_in(QMessageBox* box) {
  auto* label = box->findChild<QLabel*>("qt_msgbox_label");
  if (label == nullptr) return {};
  return {label->text().toStdString(), label->textFormat(),
          QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name).toStdString()};
}

// Names are shown character for character: a box reads no markup or
// entity in them, wherever in the text it stands.
TEST_F(MainWindowTest, BoxesShowNamesThatLookLikeMarkupAsTheyAre) {
  // A name cannot hold "/": the closing tag spans a folder and its file.
  std::filesystem::create_directory(work_ / "<b>x &amp; y<");
  const struct {
    std::string typed;
    std::string copy;
  } cases[] = {
      {work_ / "<b>x &amp; y</b>.wav", work_ / "<b>x &amp; y</b>_reversed.wav"},
      {"&lt;i&gt;a <br> b.wav", "&lt;i&gt;a <br> b_reversed.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    testing::write_wav(c.typed, testing::ramp(500));
    window_.file_entry->setText(QString::fromStdString(c.typed));
    std::vector<ShownText> shown;
    capture_fd(2, [&] {
      with_modal_dialogs([&] { window_.reverse_button->click(); },
                         [&](QDialog* dialog) {
                           auto* box = qobject_cast<QMessageBox*>(dialog);
                           ASSERT_NE(box, nullptr);
                           EXPECT_EQ(shown_in(box).text, box->text().toStdString());
                           shown.push_back(shown_in(box));
                           box->accept();
                         });
    });
    const std::string expected = "Reversed audio saved as: " + c.copy;
    EXPECT_THAT(shown, ElementsAre(ShownText{expected, Qt::PlainText, expected}));
    EXPECT_TRUE(std::filesystem::exists(c.copy));
  }
}

// A long file name without spaces wraps in its box, anywhere, instead of
// widening the box past the screen's edge, where it would be cut off, and a
// box for several long names grows wider rather than below the screen; the
// text itself, as assistive technology hears it, is unchanged. Also run at
// QT_SCALE_FACTOR=2.
TEST_F(MainWindowTest, BoxForALongNameIsNoWiderThanTheScreen) {
  const std::string name = std::string(236, 'n') + ".wav";  // 240 characters
  testing::write_wav(work_ / name, testing::ramp(500));
  const std::string not_audio = std::string(236, 't');
  // ffmpeg 5 ends with status 1 for any error, and takes a text file named
  // as MP3 for an invalid argument; 7 ends with the error's code (invalid
  // data), and with 0 when it does not replace a file.
  const bool seven = testing::ffmpeg_exits_with_its_error();
  const std::string not_audio_ended = seven
                                          ? "status 183 (Invalid data found when processing input)"
                                          : "status 1 (Invalid argument)";
  const struct {
    std::string typed;
    std::string message;
  } cases[] = {
      {name, "Reversed audio saved as: " + std::string(236, 'n') + "_reversed.wav"},
      {not_audio + ".mp3", "An error occurred: ffmpeg exited with " + not_audio_ended +
                               " before it began the copy " + not_audio +
                               "_reversed.mp3; the command was: ffmpeg -i " + not_audio +
                               ".mp3 -filter_complex areverse " + not_audio + "_reversed.mp3"},
      // The copy of the first case exists now: the longest text, with the
      // copy's name twice and the source's once.
      {name, "An error occurred: ffmpeg exited with status " + std::string(seven ? "0" : "1") +
                 " before it began the copy " + std::string(236, 'n') +
                 "_reversed.wav: it exists already and was not replaced, as ffmpeg replaces a "
                 "file only when someone answers its question on a terminal; remove or rename "
                 "it first, or start Ondrel from a terminal, its errors shown there, to be asked; "
                 "the command was: "
                 "ffmpeg -i " +
                 name + " -filter_complex areverse " + std::string(236, 'n') + "_reversed.wav"},
  };
  write_file(work_ / (not_audio + ".mp3"), "not audio");
  // Nobody is at a terminal to answer ffmpeg's question about the copy.
  const int saved_input = fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  close(null);
  // What the box showed, read while it was open.
  struct Seen {
    QRect box;
    QRect screen;
    int label_height = 0;
    int label_height_needed = 0;
    std::string shown;
    std::string heard;
    Qt::TextInteractionFlags interaction;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    window_.file_entry->setText(QString::fromStdString(c.typed));
    std::vector<Seen> seen;
    capture_fd(2, [&] {
      with_modal_dialogs(
          [&] { window_.reverse_button->click(); },
          [&](QDialog* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            auto* label = box == nullptr ? nullptr : box->findChild<QLabel*>("qt_msgbox_label");
            if (label == nullptr) return dialog->reject();
            seen.push_back({box->frameGeometry(), box->screen()->availableGeometry(),
                            label->height(), label->heightForWidth(label->width()),
                            label->text().remove(QChar(0x200B)).toStdString(),
                            QAccessible::queryAccessibleInterface(label)
                                ->text(QAccessible::Name)
                                .toStdString(),
                            label->textInteractionFlags()});
            box->accept();
          });
    });
    ASSERT_EQ(seen.size(), 1u);
    const Seen& box = seen[0];
    EXPECT_LE(box.box.width(), box.screen.width());
    EXPECT_TRUE(box.screen.contains(box.box))
        << "box " << box.box.width() << "x" << box.box.height() << " at " << box.box.x() << ","
        << box.box.y() << " on a screen of " << box.screen.width() << "x" << box.screen.height();
    // The whole text fits in the label as laid out, nothing cut off.
    EXPECT_LE(box.label_height_needed, box.label_height);
    EXPECT_EQ(box.shown, c.message);
    EXPECT_EQ(box.heard, c.message);
    // Nor can the spaces be selected and copied with the name.
    EXPECT_FALSE(box.interaction & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard));
  }
  dup2(saved_input, 0);
  close(saved_input);
}

// No box cuts its text: the label is as wide as its text needs on one
// line, or it wraps and is as tall as its lines need, for a copy's path of
// any length from 1 to 4096 characters, with spaces and without, and no
// box is wider than the screen. Also run at QT_SCALE_FACTOR=2.
TEST_F(MainWindowTest, NoBoxCutsItsText) {
  const Notifier notifier = make_notifier(&window_.root);
  for (const bool spaces : {false, true}) {
    for (const int length : {1, 10, 25, 40, 41, 45, 60, 90, 120, 160, 190, 191, 260, 600, 4096}) {
      std::string path = "/";
      while (static_cast<int>(path.size()) < length) {
        path += spaces && path.size() % 12 == 11 ? ' ' : static_cast<char>('a' + path.size() % 26);
      }
      const std::string message = "Reversed audio saved as: " + path;
      SCOPED_TRACE(std::to_string(length) + (spaces ? " with spaces" : " without"));
      struct Seen {
        bool wraps;
        QRect label;
        int needed_width;
        int needed_height;
        QRect box;
        QRect screen;
      };
      std::vector<Seen> seen;
      with_modal_dialogs(
          [&] { notifier.show_info("Success", message); },
          [&](QDialog* dialog) {
            auto* label = dialog->findChild<QLabel*>("qt_msgbox_label");
            if (label == nullptr) return dialog->reject();
            const QRect room = label->contentsRect();
            seen.push_back({label->wordWrap(), room,
                            label->fontMetrics().horizontalAdvance(label->text()),
                            label->heightForWidth(label->width()), dialog->frameGeometry(),
                            dialog->screen()->availableGeometry()});
            dialog->accept();
          });
      ASSERT_EQ(seen.size(), 1u);
      const Seen& box = seen[0];
      if (box.wraps) {
        EXPECT_LE(box.needed_height, box.label.height() + 2 * box.label.y());
      } else {
        EXPECT_LE(box.needed_width, box.label.width())
            << "one line, cut at " << box.label.width() << " of " << box.needed_width << " pixels";
      }
      EXPECT_LE(box.box.width(), box.screen.width());
    }
  }
}

// The file dialog's own warning about a typed name that is not there shows
// the name as it is too.
TEST_F(MainWindowTest, BrowseWarnsAboutATypedNameThatLooksLikeMarkupAsItIs) {
  const std::string typed = "<b>gone &amp; y.wav";
  std::vector<ShownText> shown;
  with_modal_dialogs([&] { window_.browse_button->click(); },
                     [&](QDialog* dialog) {
                       if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                         shown.push_back(shown_in(box));
                         box->accept();
                         QTimer::singleShot(0, box->parentWidget(),
                                            [file_dialog = box->parentWidget()] {
                                              static_cast<QDialog*>(file_dialog)->reject();
                                            });
                         return;
                       }
                       auto* name_field = dialog->findChild<QLineEdit*>("fileNameEdit");
                       ASSERT_NE(name_field, nullptr);
                       name_field->setText(QString::fromStdString(typed));
                       // The warning waits in the accept: let this handler return first.
                       QTimer::singleShot(0, dialog, [dialog] { dialog->accept(); });
                     });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_THAT(shown[0].text, ::testing::StartsWith(typed + "\n"));
  EXPECT_EQ(shown[0].format, Qt::PlainText);
  EXPECT_EQ(shown[0].heard, shown[0].text);
  EXPECT_EQ(window_.file_entry->text(), "");
}

// How each step of a drag was answered: the action taken, or IgnoreAction
// where it was refused (and the drag went no further).
struct DragAnswers {
  Qt::DropAction enter = Qt::IgnoreAction;
  Qt::DropAction move = Qt::IgnoreAction;
  Qt::DropAction drop = Qt::IgnoreAction;
  bool operator==(const DragAnswers&) const = default;
};

void PrintTo(const DragAnswers& answers, std::ostream* out) {
  *out << "enter " << answers.enter << ", move " << answers.move << ", drop " << answers.drop;
}

// Sends a drag of `mime` over `target` and drops it there, as a source that
// offers `possible` with `modifiers` held (Shift proposes a move, Ctrl+Shift
// a link).
DragAnswers drop_on(QWidget* target, const QMimeData& mime,
                    Qt::DropActions possible = Qt::CopyAction,
                    Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  DragAnswers answers;
  const QPoint point = target->rect().center();
  QDragEnterEvent enter(point, possible, &mime, Qt::LeftButton, modifiers);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return answers;
  answers.enter = enter.dropAction();
  QDragMoveEvent move(point, possible, &mime, Qt::LeftButton, modifiers);
  QApplication::sendEvent(target, &move);
  if (!move.isAccepted()) return answers;
  answers.move = move.dropAction();
  QDropEvent drop(point, possible, &mime, Qt::LeftButton, modifiers);
  QApplication::sendEvent(target, &drop);
  if (drop.isAccepted()) answers.drop = drop.dropAction();
  return answers;
}

TEST_F(MainWindowTest, DropOfOneLocalFilePutsItsPathInTheField) {
  write_file(work_ / "a song.mp3", "");
  write_file(work_ / "b.mp3", "");
  const QUrl song = QUrl::fromLocalFile(QString::fromStdString(work_ / "a song.mp3"));
  const QUrl other = QUrl::fromLocalFile(QString::fromStdString(work_ / "b.mp3"));
  const struct {
    const char* what;
    QList<QUrl> urls;
    QString text;
    bool taken;
  } cases[] = {
      {"one local file", {song}, "", true},
      {"two files", {song, other}, "", false},
      {"a remote URL", {QUrl("https://example.org/song.mp3")}, "", false},
      {"a folder", {QUrl::fromLocalFile(QString::fromStdString(work_.path()))}, "", false},
      {"plain text", {}, "some words", false},
  };
  for (const auto& c : cases) {
    for (QWidget* target : {&window_.root, static_cast<QWidget*>(window_.file_entry)}) {
      SCOPED_TRACE(std::string(c.what) +
                   (target == &window_.root ? " on the window" : " on the field"));
      window_.file_entry->setText("typed.wav");
      QMimeData mime;
      if (!c.urls.isEmpty()) mime.setUrls(c.urls);
      if (!c.text.isEmpty()) mime.setText(c.text);
      drop_on(target, mime);
      if (c.taken) {
        EXPECT_EQ(window_.file_entry->text().toStdString(), work_ / "a song.mp3");
      } else if (target == &window_.root) {
        EXPECT_EQ(window_.file_entry->text(), "typed.wav");
      } else if (c.urls.isEmpty()) {
        // Text dragged onto the field is ordinary editing.
      } else {
        EXPECT_EQ(window_.file_entry->text(), "typed.wav");
      }
    }
  }
}

// A dropped file is only read: taken as a copy or a link, never as a move,
// which would let the source delete the user's file.
TEST_F(MainWindowTest, DropTakesAFileAsACopyOrALinkNeverAMove) {
  write_file(work_ / "song.wav", "");
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(work_ / "song.wav"))});
  const struct {
    const char* what;
    Qt::DropActions possible;
    Qt::KeyboardModifiers modifiers;
    Qt::DropAction proposed;  // what the source asks for
    Qt::DropAction taken;     // IgnoreAction: refused
  } cases[] = {
      {"copy or move, move proposed", Qt::CopyAction | Qt::MoveAction, Qt::ShiftModifier,
       Qt::MoveAction, Qt::CopyAction},
      {"copy or move, copy proposed", Qt::CopyAction | Qt::MoveAction, Qt::NoModifier,
       Qt::CopyAction, Qt::CopyAction},
      {"move or link, move proposed", Qt::MoveAction | Qt::LinkAction, Qt::ShiftModifier,
       Qt::MoveAction, Qt::LinkAction},
      {"copy or link, link proposed", Qt::CopyAction | Qt::LinkAction,
       Qt::ControlModifier | Qt::ShiftModifier, Qt::LinkAction, Qt::LinkAction},
      {"link only", Qt::LinkAction, Qt::NoModifier, Qt::LinkAction, Qt::LinkAction},
      {"move only", Qt::MoveAction, Qt::NoModifier, Qt::MoveAction, Qt::IgnoreAction},
  };
  for (const auto& c : cases) {
    for (QWidget* target : {&window_.root, static_cast<QWidget*>(window_.file_entry)}) {
      SCOPED_TRACE(std::string(c.what) +
                   (target == &window_.root ? " on the window" : " on the field"));
      ASSERT_EQ(QDropEvent({}, c.possible, &mime, Qt::LeftButton, c.modifiers).proposedAction(),
                c.proposed);
      window_.file_entry->setText("typed.wav");
      EXPECT_EQ(drop_on(target, mime, c.possible, c.modifiers),
                (DragAnswers{c.taken, c.taken, c.taken}));
      EXPECT_EQ(window_.file_entry->text().toStdString(),
                c.taken == Qt::IgnoreAction ? "typed.wav" : work_ / "song.wav");
    }
  }
}

// A name in Latin-1 is not UTF-8. Browse never lists it (Qt skips names it
// cannot read as text) and typing cannot produce it; a drop hands it over
// with U+FFFD in place of the odd byte, which then names another file.
TEST_F(MainWindowTest, NameThatIsNotUtf8GetsAClearErrorAndNeverAnotherFile) {
  testing::write_wav(work_ / "caf\xe9.wav", testing::ramp(100));
  testing::write_wav(work_ / "caf\xef\xbf\xbd.wav",
                     testing::ramp(100));  // U+FFFD

  browse([](QFileDialog* dialog) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !listed_names(dialog).isEmpty(); }));
    EXPECT_EQ(listed_names(dialog), QStringList{QString::fromUtf8("caf\xef\xbf\xbd.wav")});
    dialog->reject();
  });

  QMimeData mime;
  mime.setUrls(
      {QUrl::fromEncoded(QByteArray("file://") +
                         QByteArray(work_.path().c_str()).toPercentEncoding("/") + "/caf%E9.wav")});
  drop_on(window_.file_entry, mime);
  EXPECT_TRUE(window_.file_entry->text().contains(QChar::ReplacementCharacter));
  std::string printed;
  EXPECT_THAT(boxes_after([&] { window_.reverse_button->click(); }, &printed),
              ElementsAre(Box{QMessageBox::Critical, "Error",
                              "The file name is not valid UTF-8 text, so Ondrel cannot "
                              "pass it on exactly. Rename the file and try again.",
                              true}));
  EXPECT_EQ(printed, "");

  window_.file_entry->clear();
  window_.file_entry->insert(QString::fromUtf8("caf\xc3\xa9.wav"));  // typed é
  EXPECT_THAT(
      boxes_after([&] { window_.reverse_button->click(); }),
      ElementsAre(Box{QMessageBox::Critical, "Error", "Selected file does not exist!", true}));
  EXPECT_EQ(testing::read_file(work_ / "caf\xe9.wav").size(),
            testing::read_file(work_ / "caf\xef\xbf\xbd.wav").size());
  EXPECT_EQ(entries_count(work_.path()), 2);
}

}  // namespace
}  // namespace ondrel
