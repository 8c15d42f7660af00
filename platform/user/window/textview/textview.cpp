// ryx-textview: the platform's text viewer, which stands in for Notepad where a program opens a text file for
// its user to read ("notepad readme.txt"). One read-only window per file; the program ends when it is closed.
//
//   ryx-textview FILE
//
// Exit status: 0 after the window was closed, 1 when the file cannot be read or there is no display to show
// it on, 2 for a wrong command line.
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QStringDecoder>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ryx/cli.h"

namespace {

bool HaveDisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// The documents of an installation medium may have been written on Windows: UTF-8 when it is valid, else
// Latin-1, with CR LF line ends made plain.
QString Decode(const QByteArray& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(bytes);
  if (utf8.hasError()) text = QString::fromLatin1(bytes);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const ryx::cli::Program program("ryx-textview", {"FILE"},
                                  "Shows a text file in a window of its own (the platform's text viewer). Needs a display.",
                                  {});
  int code = 0;
  const auto args = program.Parse(argc, argv, 1, &code);
  if (!args) return code;
  if (args->Positional().size() != 1) return program.Usage("one file is needed");
  const std::string name = args->Positional()[0];
  const QString path = QString::fromLocal8Bit(name.c_str());
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "ryx-textview: cannot read %s: %s\n", name.c_str(), file.errorString().toLocal8Bit().constData());
    return 1;
  }
  const QString text = Decode(file.readAll());
  // Without a display a window would be shown to nobody and never closed.
  if (!HaveDisplay()) {
    std::fprintf(stderr, "ryx-textview: no display to show %s on\n", name.c_str());
    return 1;
  }

  QApplication app(argc, argv);
  QPlainTextEdit view;
  view.setReadOnly(true);
  view.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  view.setPlainText(text);
  view.setWindowTitle(QFileInfo(path).fileName() + QStringLiteral(" - Text Viewer"));
  view.resize(720, 540);
  view.show();
  return app.exec() == 0 ? 0 : 1;
}
