#include <QCoreApplication>

#include <gtest/gtest.h>

// Every test program gets one Qt application so that coroutines, timers and sockets have an
// event loop to run on.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
