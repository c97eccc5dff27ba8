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
    if (path.isEmpty()) {
      if (!drop->mimeData()->hasUrls()) return false;  // text: the field's own
      drop->ignore();
      return true;
    }
    if (event->type() == QEvent::Drop) file_entry_->setText(path);
    drop->acceptProposedAction();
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
