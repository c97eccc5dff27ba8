// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/file_drop.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

namespace ondrel {
namespace {

// The path of the one local file in a drop, or an empty string.
QString dropped_file(const QMimeData* mime) {
  const QList<QUrl> urls = mime->urls();
  if (urls.size() != 1 || !urls.first().isLocalFile()) return {};
  const QString path = urls.first().toLocalFile();
  return QFileInfo(path).isDir() ? QString() : path;
}

// How a drop is taken: the file is only read, so as a copy or a link,
// never as a move, whatever the source proposes (holding Shift proposes a
// move, and the source may then delete its file). The proposal is kept if
// it is a copy or a link; IgnoreAction if the source offers neither.
Qt::DropAction reading_action(const QDropEvent& drop) {
  const Qt::DropActions offered = drop.possibleActions();
  const Qt::DropAction proposed = drop.proposedAction();
  if ((proposed == Qt::CopyAction || proposed == Qt::LinkAction) && (offered & proposed)) {
    return proposed;
  }
  for (const Qt::DropAction action : {Qt::CopyAction, Qt::LinkAction}) {
    if (offered & action) return action;
  }
  return Qt::IgnoreAction;
}

// Sees the drag events of the field and the window before they do: a line
// edit would otherwise paste a dropped URL in as text.
class FileDropFilter : public QObject {
 public:
  FileDropFilter(QLineEdit* file_entry, QObject* parent)
      : QObject(parent), file_entry_(file_entry) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::DragEnter && event->type() != QEvent::DragMove &&
        event->type() != QEvent::Drop) {
      return QObject::eventFilter(watched, event);
    }
    auto* drop = static_cast<QDropEvent*>(event);
    const QString path = dropped_file(drop->mimeData());
    const Qt::DropAction action = reading_action(*drop);
    if (path.isEmpty() || action == Qt::IgnoreAction) {
      if (!drop->mimeData()->hasUrls()) return false;  // text: the field's own
      drop->ignore();
      return true;
    }
    if (event->type() == QEvent::Drop) file_entry_->setText(path);
    drop->setDropAction(action);
    drop->accept();
    return true;
  }

 private:
  QLineEdit* file_entry_;
};

}  // namespace

void accept_file_drops(QWidget* target, QLineEdit* file_entry) {
  auto* filter = new FileDropFilter(file_entry, target);
  target->setAcceptDrops(true);
  target->installEventFilter(filter);
  file_entry->installEventFilter(filter);
}

}  // namespace ondrel
