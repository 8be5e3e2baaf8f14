#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

// Every test program gets one Qt application so that coroutines, timers and sockets have an
// event loop to run on.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Network managers closed with deleteLater() own worker threads; destroy them (which stops the
    // threads) before the process exits, or those threads race the exit handlers and crash.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
