#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <cstdio>

#include <unistd.h>

// Like the shared test main, but the program leaves with _exit once the results are printed.
// Qt Multimedia's PulseAudio backend tears its server connection down from an exit handler while
// its own event thread may still be dispatching a late packet from the server; now and then that
// trips an assertion inside libpulse ("Assertion 'pd' failed") after every test has passed. The
// recordings and playbacks are over by then, so skipping that teardown loses nothing.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(result);
}
