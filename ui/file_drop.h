// SPDX-License-Identifier: GPL-3.0-or-later
// Dropping a file from a file manager onto the window.

#ifndef ONDREL_UI_FILE_DROP_H_
#define ONDREL_UI_FILE_DROP_H_

#include <QLineEdit>
#include <QObject>

namespace ondrel {

// Makes `target` and `file_entry` take a drop of one local file by putting
// its path in `file_entry`, replacing the text, as Browse would. Other
// drops of URLs (several files, a folder, a remote address) are refused;
// plain text dropped on the field is still edited in as usual. A file is
// taken as a copy or a link, never a move; a drag that offers neither is
// refused.
void accept_file_drops(QWidget* target, QLineEdit* file_entry);

}  // namespace ondrel

#endif  // ONDREL_UI_FILE_DROP_H_
