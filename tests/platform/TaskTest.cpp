// The task layer: a task body on its own thread, its named parameters, and a monitor that
// delivers its messages on the user-interface thread in send order before its end.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Error.h"
#include "platform/Task.h"
#include "support/TestSupport.h"

namespace kestrano {
namespace {

using test::WaitUntil;

// What a monitor delivered, with the thread it was delivered on.
struct Recorder {
    explicit Recorder(TaskMonitor& monitor) {
        QObject::connect(&monitor, &TaskMonitor::taskMessage, &context,
                         [this](const TaskControlPtr& task, const TaskMessage& msg) {
                             messages.push_back(msg);
                             tasks.push_back(task);
                             onUiThread &= QThread::currentThread() == qApp->thread();
                             messagesAfterEnd += terminated;
                         });
        QObject::connect(&monitor, &TaskMonitor::taskTerminated, &context,
                         [this](const TaskControlPtr& task) {
                             ++terminated;
                             tasks.push_back(task);
                             onUiThread &= QThread::currentThread() == qApp->thread();
                         });
    }
    QObject context;
    std::vector<TaskMessage> messages;
    std::vector<TaskControlPtr> tasks;
    int terminated = 0;
    int messagesAfterEnd = 0;
    bool onUiThread = true;
};

// Delivers whatever is queued for this thread.
void DeliverPending() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

TEST(Task, DeliversMessagesInSendOrderOnTheUiThreadAndThenTheEnd) {
    constexpr int count = 2000;
    TaskMonitor monitor;
    Recorder seen(monitor);
    std::atomic<bool> bodyOnUiThread = true;
    QString source, dest, absent;

    const TaskControlPtr control = CreateTask(
        [&](const TaskPtr& task) {
            bodyOnUiThread = QThread::currentThread() == qApp->thread();
            source = task->Param("Source");
            dest = task->Param("Dest");
            absent = task->Param("Other");
            for (int i = 0; i < count; ++i) {
                task->Comm().Send(static_cast<quint16>(i % 7), QString::number(i));
            }
        },
        "PDFOptimize");
    control->MonitorWith(monitor).SetParameter("Source", "/a/b.pdf").SetParameter("Dest", "/a/c");
    control->Run();

    ASSERT_TRUE(WaitUntil([&] { return seen.terminated == 1; }));
    DeliverPending();
    EXPECT_EQ(control->Name(), "PDFOptimize");
    EXPECT_FALSE(bodyOnUiThread);
    EXPECT_EQ(source, "/a/b.pdf");
    EXPECT_EQ(dest, "/a/c");
    EXPECT_TRUE(absent.isEmpty());
    ASSERT_EQ(seen.messages.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(seen.messages[i].MsgID, i % 7);
        EXPECT_EQ(seen.messages[i].MsgData, QString::number(i));
    }
    EXPECT_EQ(seen.messagesAfterEnd, 0);
    EXPECT_EQ(seen.terminated, 1);
    EXPECT_TRUE(seen.onUiThread);
    for (const TaskControlPtr& task : seen.tasks) {
        EXPECT_EQ(task, control);
    }
}

TEST(Task, SendReturnsWithoutWaitingForTheReceiver) {
    // The user-interface thread handles no events until the body has sent all its messages;
    // a Send that waited for delivery would never return.
    TaskMonitor monitor;
    Recorder seen(monitor);
    QSemaphore sent;
    CreateTask(
        [&](const TaskPtr& task) {
            for (int i = 0; i < 50; ++i) {
                task->Comm().Send(0, "line");
            }
            sent.release();
        },
        "t")
        ->MonitorWith(monitor)
        .Run();
    ASSERT_TRUE(sent.tryAcquire(1, 30000));
    EXPECT_TRUE(seen.messages.empty());
    ASSERT_TRUE(WaitUntil([&] { return seen.terminated == 1; }));
    EXPECT_EQ(seen.messages.size(), 50u);
}

TEST(Task, AnEscapingExceptionStillEndsTheTaskAfterItsMessages) {
    TaskMonitor monitor;
    Recorder seen(monitor);
    CreateTask(
        [](const TaskPtr& task) {
            task->Comm().Send(0, "before");
            throw Error("escaped");
        },
        "t")
        ->MonitorWith(monitor)
        .Run();
    ASSERT_TRUE(WaitUntil([&] { return seen.terminated == 1; }));
    ASSERT_EQ(seen.messages.size(), 1u);
    EXPECT_EQ(seen.messages[0].MsgData, "before");
}

TEST(Task, MonitorDestroyedWhileTheTaskRunsGetsNothingMore) {
    // One message is already queued when the monitor goes, the others are sent after it; none
    // may reach it, and the task runs to its end.
    auto monitor = std::make_unique<TaskMonitor>();
    Recorder seen(*monitor);
    QSemaphore firstSent, monitorGone;
    std::atomic<bool> finished = false;
    TaskControlPtr control = CreateTask(
        [&](const TaskPtr& task) {
            task->Comm().Send(0, "queued");
            firstSent.release();
            monitorGone.acquire();
            for (int i = 0; i < 100; ++i) {
                task->Comm().Send(0, "after");
            }
            finished = true;
        },
        "t");
    control->MonitorWith(*monitor).Run();
    ASSERT_TRUE(firstSent.tryAcquire(1, 30000));
    monitor.reset();
    control.reset();  // the owner lets go of its handle as well
    monitorGone.release();
    WaitForAllTasks();
    DeliverPending();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(seen.messages.empty());
    EXPECT_EQ(seen.terminated, 0);
}

TEST(Task, WaitForAllTasksReturnsWhenRunningBodiesHaveReturned) {
    QSemaphore release;
    std::atomic<bool> finished = false;
    {
        TaskMonitor monitor;
        CreateTask(
            [&](const TaskPtr&) {
                release.acquire();
                finished = true;
            },
            "t")
            ->MonitorWith(monitor)
            .Run();
    }
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release.release();
    });
    WaitForAllTasks();
    EXPECT_TRUE(finished);
    releaser.join();
}

}  // namespace
}  // namespace kestrano
