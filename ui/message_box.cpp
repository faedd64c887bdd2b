/*
 * Each box function first looks at one shared script pointer: with a script alive it appends a
 * record and returns at once, otherwise it runs a modal box and blocks until the user closes it.
 */
#include "ui/message_box.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace velloran::ui {

namespace {

// Not owned; points at the script constructed last, and null means real boxes.
MessageScript* g_script = nullptr;

// A message with just an OK button: recorded when a script is in place, else shown modally.
void ShowOk(MessageKind kind, QMessageBox::Icon icon, QWidget* owner, const QString& caption,
            const QString& text) {
  if (g_script) {
    g_script->records.push_back({kind, caption, text});
    return;
  }
  QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
  box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
  box.exec();
}

}  // namespace

MessageScript::MessageScript() { g_script = this; }
MessageScript::~MessageScript() {
  // An earlier script dying must not uninstall a later one.
  if (g_script == this) g_script = nullptr;
}

void ShowMessage(QWidget* owner, const QString& text) {
  ShowOk(MessageKind::Plain, QMessageBox::NoIcon, owner, QCoreApplication::applicationName(), text);
}

bool AskYesNo(QWidget* owner, const QString& text) {
  const QString caption = QStringLiteral("Velloran");
  if (g_script) {
    // Recorded before the answer is taken, so unanswered questions count too: with answers {true},
    // two calls return true, then false, and leave two records.
    g_script->records.push_back({MessageKind::Question, caption, text});
    if (g_script->answers.empty()) return false;
    const bool answer = g_script->answers.front();
    g_script->answers.pop_front();
    return answer;
  }
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
  // Only the label changes; exec() still reports the standard button.
  box.button(QMessageBox::Yes)->setText(QStringLiteral("是(&Y)"));
  box.button(QMessageBox::No)->setText(QStringLiteral("否(&N)"));
  // Escape yields No, hence false.
  return box.exec() == QMessageBox::Yes;
}

void ShowInformation(QWidget* owner, const QString& caption, const QString& text) {
  ShowOk(MessageKind::Information, QMessageBox::Information, owner, caption, text);
}

void ShowException(const QString& text) {
  ShowOk(MessageKind::Critical, QMessageBox::Critical, nullptr,
         QCoreApplication::applicationName(), text);
}

}  // namespace velloran::ui
