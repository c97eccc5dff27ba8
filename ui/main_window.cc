// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/main_window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QResource>
#include <QScreen>
#include <QShortcut>
#include <iostream>

#include "ui/file_drop.h"
#include "ui/message_box.h"
#include "ui/return_key.h"

namespace ondrel {
namespace {

// Width of `field` when it shows `characters` average characters. Qt's own
// hint is 17 'x' wide plus the frame and margins; keep those, change the
// text part.
int field_width(const QLineEdit* field, int characters) {
  const QFontMetrics metrics = field->fontMetrics();
  const int frame = field->sizeHint().width() - 17 * metrics.horizontalAdvance(u'x');
  return characters * metrics.averageCharWidth() + frame;
}

// Stacks the controls from the top, each at its natural size and centred.
// Every control has a margin of its own above and below (and beside it);
// neighbours' margins add up, and what is left over stays below.
void lay_out(MainWindow& window) {
  const struct {
    QWidget* control;
    int vertical_margin;
    int horizontal_margin;
  } column[] = {
      {window.label, 10, 0},
      {window.file_entry, 5, 0},
      {window.browse_button, 5, 0},
      {window.reverse_button, 15, 10},
  };
  auto* layout = new QVBoxLayout(&window.root);
  // By default the layout would make the controls' size the window's
  // minimum; the window may be made as small as the user likes.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  int margin_above = 0;
  for (const auto& [control, vertical_margin, horizontal_margin] : column) {
    layout->addSpacing(margin_above + vertical_margin);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(horizontal_margin, 0, horizontal_margin, 0);
    row->addStretch();
    row->addWidget(control);
    row->addStretch();
    layout->addLayout(row);
    control->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    margin_above = vertical_margin;
  }
  layout->addSpacing(margin_above);
  layout->addStretch();
}

// Qt reads "*.*" literally, so names without a dot ("track") would be
// hidden although the filter says "All Files". The label stays as written;
// the listing is told to hide nothing.
void list_every_file(QFileDialog& dialog) {
  auto* model = dialog.findChild<QFileSystemModel*>();
  if (model == nullptr) return;
  const auto show_all = [model] { model->setNameFilters({}); };
  QObject::connect(&dialog, &QFileDialog::filterSelected, model, show_all);
  show_all();
}

// Assistive technology hears a top-level QWidget as a mere "filler"; this
// one is the program's window (AT-SPI "frame"), as Qt's own main windows are.
QAccessibleInterface* accessible_main_window(const QString& class_name, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (class_name != "QWidget" || widget == nullptr || !widget->isWindow() ||
      widget->objectName() != "main_window") {
    return nullptr;
  }
  return new QAccessibleWidget(widget, QAccessible::Window);
}

// Qt sizes its file dialog for a large screen: at a scale of 2 on a screen
// 800 pixels high its buttons would lie below the screen's edge. No larger
// than the screen `window` is on, less the window manager's frame.
void fit_on_screen(QDialog& dialog, const QWidget& window) {
  const QSize frame = window.frameGeometry().size() - window.size();
  const QSize room = window.screen()->availableGeometry().size() - frame;
  dialog.resize(dialog.sizeHint().boundedTo(room).expandedTo(dialog.minimumSizeHint()));
}

}  // namespace

MainWindow::MainWindow()
    : label(new QLabel("Select an audio file to reverse:", &root)),
      file_entry(new QLineEdit(&root)),
      browse_button(new QPushButton("Browse", &root)),
      reverse_button(new QPushButton("Reverse Audio", &root)) {
  root.setObjectName("main_window");
  QAccessible::installFactory(accessible_main_window);  // once: Qt skips a repeat
  label->setBuddy(file_entry);
  file_entry->setFixedWidth(field_width(file_entry, 40));
  lay_out(*this);
  accept_file_drops(&root, file_entry);
  press_on_return(browse_button);
  press_on_return(reverse_button);

  // As Escape closes a box.
  for (const QKeySequence& keys :
       {QKeySequence(Qt::CTRL | Qt::Key_Q), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
    QObject::connect(new QShortcut(keys, &root), &QShortcut::activated, &root, &QWidget::close);
  }

  QObject::connect(browse_button, &QPushButton::clicked, &root, [this] { select_file(*this); });
  QObject::connect(reverse_button, &QPushButton::clicked, &root,
                   [this] { reverse_selected_file(*this); });

  root.setWindowTitle("Ondrel 1.0");
  root.resize(400, 180);
}

void select_file(MainWindow& window) {
  QFileDialog dialog(&window.root, "Select an Audio File", QDir::currentPath(), "All Files (*.*)");
  dialog.setFileMode(QFileDialog::ExistingFile);
  // The desktop's own dialog would match "*.*" literally as well, and could
  // not be told otherwise.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  list_every_file(dialog);
  show_boxes_as_plain_text(dialog);
  fit_on_screen(dialog, window.root);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    std::cout << "No file selected." << std::endl;
    return;
  }
  window.file_entry->setText(dialog.selectedFiles().first());
  // The next step is to reverse it: Return now does.
  window.reverse_button->setFocus();
}

void reverse_selected_file(MainWindow& window) {
  const Notifier notifier = make_notifier(&window.root);
  const QString file_path = window.file_entry->text();
  // A file name that is not UTF-8 (dropped from a file manager) reaches us
  // with U+FFFD in place of its odd bytes. Such a text no longer names that
  // file, and might name a different one that really holds U+FFFD.
  if (file_path.contains(QChar::ReplacementCharacter)) {
    notifier.show_error("Error",
                        "The file name is not valid UTF-8 text, so Ondrel cannot "
                        "pass it on exactly. Rename the file and try again.");
    return;
  }
  reverse_audio(QFile::encodeName(file_path).toStdString(), notifier);
}

QIcon window_icon() {
  QIcon icon;
  for (const int size : {ONDREL_WINDOW_ICON_SIZES}) {
    // Raw pixels, used where they lie: nothing to decode, no image plugin.
    const QResource pixels(QString(":/icons/ondrel-%1.rgba").arg(size));
    if (pixels.size() != size * size * 4) continue;
    icon.addPixmap(QPixmap::fromImage(QImage(pixels.data(), size, size, QImage::Format_RGBA8888)));
  }
  return icon;
}

}  // namespace ondrel
