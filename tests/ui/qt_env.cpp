// The one QApplication of the UI tests, created before the first test and destroyed after the last.
// It always runs on Qt's offscreen platform, on one 1280 x 1024 screen, so no test needs or touches a
// desktop and screen sizes are the same on every machine.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QLocale>
#include <QString>

#include <cstdlib>
#include <memory>

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const QString config = QString::fromLocal8Bit(runtime && *runtime ? runtime : "/tmp") +
                           QStringLiteral("/velloran-offscreen-screen.json");
    QFile file(config);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      file.write(R"({"screens": [{"name": "offscreen", "x": 0, "y": 0, "width": 1280, "height": 1024,
                     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
      file.close();
      qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.toLocal8Bit());
    } else {
      qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    }
    m_app = std::make_unique<QApplication>(m_argc, m_argv);
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  }

  void TearDown() override { m_app.reset(); }

 private:
  int m_argc = 1;
  char m_name[20] = "velloran_ui_tests";
  char* m_argv[2] = {m_name, nullptr};
  std::unique_ptr<QApplication> m_app;
};

[[maybe_unused]] ::testing::Environment* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
