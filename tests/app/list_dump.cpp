/*
 * Builds a snapshot of the two work lists and the window in memory and puts it on disk only when
 * every part was found. WriteListDump makes one snapshot; DumpListsAfterHandoffs hooks it behind
 * the callback already installed in the target, so the lists are read after that callback has run.
 */
#include "tests/app/list_dump.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QSaveFile>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <string>
#include <utility>

#include "worklist/entry_list.h"

namespace velloran::test {

namespace {

QString DumpPath() {
  const char* dump = std::getenv("VELLORAN_TEST_DUMP");
  return dump && *dump ? QString::fromLocal8Bit(dump) : QString();
}

bool DumpList(QByteArray& out, const QWidget& window, const char* list, const char* counter) {
  const auto* view = window.findChild<QAbstractItemView*>(QString::fromLatin1(list));
  const auto* label = window.findChild<QLabel*>(QString::fromLatin1(counter));
  // The list model is the work list itself; its entries are read as the core sees them.
  const auto* entries = view ? dynamic_cast<const EntryList*>(view->model()) : nullptr;
  // Checked before the first append: one missing widget or a foreign model makes the caller drop
  // the whole snapshot, so the previous file stays.
  if (!entries || !label) return false;
  out += list;
  out += ' ';
  out += QByteArray::number(entries->Count());
  out += ' ';
  out += label->text().toLatin1();
  out += '\n';
  for (int i = 0; i < entries->Count(); ++i) {
    const std::string entry = entries->At(i);
    out.append(entry.data(), static_cast<qsizetype>(entry.size()));
    // Appended as a char; as a string literal the zero would end the text and add nothing.
    out += '\0';
  }
  return true;
}

}  // namespace

void WriteListDump(const QWidget& window) {
  const QString path = DumpPath();
  if (path.isEmpty()) return;
  QByteArray out;
  if (!DumpList(out, window, "lstFiles", "stSrcCount") || !DumpList(out, window, "lstDirs", "lblDirCount")) return;
  // The window as the window system has it: its size and whether it is mapped (exposed).
  const QWindow* handle = window.windowHandle();
  out += "window " + QByteArray::number(handle ? handle->width() : -1) + ' ' +
         QByteArray::number(handle ? handle->height() : -1) + ' ' + (handle && handle->isExposed() ? '1' : '0') + '\n';
  QSaveFile file(path);
  // Without commit, QSaveFile discards its temporary file, so a short write leaves the old dump.
  if (file.open(QIODevice::WriteOnly) && file.write(out) == out.size()) (void)file.commit();
}

void DumpListsAfterHandoffs(const QWidget& window, ui::InstanceServer::Target& target) {
  if (DumpPath().isEmpty()) return;
  // The old callback is moved into the lambda before the assignment replaces it. The window is
  // held by reference and must outlive the callback.
  target.onCopyData = [&window, append = std::move(target.onCopyData)](unsigned kind, const std::string& text) {
    if (append) append(kind, text);
    WriteListDump(window);
  };
}

}  // namespace velloran::test
