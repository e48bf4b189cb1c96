#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window("Veltrano ZELK Converter Tool");
  window.setWindowTitle("Veltrano ZELK Converter Tool");
  window.show();
  return app.exec();
}
