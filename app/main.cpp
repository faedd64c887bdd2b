// Program entry.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velloran"));
  QWidget window;
  window.setWindowTitle(QStringLiteral("Velloran"));
  window.resize(567, 480);
  window.show();
  return app.exec();
}
