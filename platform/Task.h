// Background tasks: a task runs a method on a thread of its own, reads its named string
// parameters and sends messages (a 16-bit id and a text) to its owner; a monitor delivers
// those messages on the user-interface thread in the order sent, and then the task's end.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace kestrano {

class TaskMonitor;

// The task's end of the channel to its owner.
class TaskCommunication {
public:
    virtual ~TaskCommunication() = default;
    // Queues one message for the owner and returns without waiting for it.
    virtual void Send(quint16 msgId, const QString& msgData) = 0;
};

// A running task, as seen from inside it.
class Task {
public:
    virtual ~Task() = default;
    // The named parameter, or an empty text when there is none of that name.
    virtual QString Param(const QString& name) const = 0;
    virtual TaskCommunication& Comm() = 0;
};
using TaskPtr = std::shared_ptr<Task>;
using TaskMethod = std::function<void(const TaskPtr& task)>;

struct TaskMessage {
    quint16 MsgID = 0;
    QString MsgData;
};

// The owner's handle of a task. Calls chain:
// CreateTask(...)->MonitorWith(m).SetParameter(...).Run().
class TaskControl : public std::enable_shared_from_this<TaskControl> {
public:
    virtual ~TaskControl() = default;
    virtual QString Name() const = 0;
    virtual TaskControl& MonitorWith(TaskMonitor& monitor) = 0;
    virtual TaskControl& SetParameter(const QString& name, const QString& value) = 0;
    // Starts the task body on a thread of its own.
    virtual TaskControl& Run() = 0;
};
using TaskControlPtr = std::shared_ptr<TaskControl>;

// Creates a task that will run `method`; it does not run until Run(). An exception that
// escapes `method` ends the task quietly: the body reports its own failures.
TaskControlPtr CreateTask(TaskMethod method, const QString& name);

// Waits until every task that was started has returned (used once, at program end).
void WaitForAllTasks();

// Raises taskMessage for each message of a monitored task and taskTerminated once its body
// has returned, both on the thread the monitor lives in, messages first and in send order.
// A monitor may be destroyed while its tasks run: their later messages are then dropped.
class TaskMonitor : public QObject {
    Q_OBJECT
public:
    explicit TaskMonitor(QObject* parent = nullptr);
    ~TaskMonitor() override;

    struct Link;
    // The tasks' way to this monitor; cleared when the monitor is destroyed.
    const std::shared_ptr<Link>& GetLink() const { return link_; }

signals:
    void taskMessage(const kestrano::TaskControlPtr& task, const kestrano::TaskMessage& msg);
    void taskTerminated(const kestrano::TaskControlPtr& task);

private:
    std::shared_ptr<Link> link_;
};

}  // namespace kestrano

Q_DECLARE_METATYPE(kestrano::TaskControlPtr)
Q_DECLARE_METATYPE(kestrano::TaskMessage)
