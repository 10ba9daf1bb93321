#include "platform/Task.h"

#include <QHash>
#include <QMetaObject>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace kestrano {

// Tasks reach their monitor only through this link, under its lock, so that a monitor that
// is being destroyed never gets a new message: its destructor clears the link first, and
// the messages already queued for it go with it.
struct TaskMonitor::Link {
    std::mutex mutex;
    TaskMonitor* monitor = nullptr;
};

namespace {

// The threads of the tasks that were started; finished ones are joined when the next task
// starts, the rest at WaitForAllTasks or at program end.
class TaskThreads {
public:
    ~TaskThreads() { JoinAll(); }

    void Start(std::function<void()> body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([body = std::move(body), done] {
            body();
            *done = true;
        });
        std::list<Entry> finished;
        {
            const std::lock_guard lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                auto next = std::next(it);
                if (*it->done) {
                    finished.splice(finished.end(), entries_, it);
                }
                it = next;
            }
            entries_.push_back({std::move(thread), std::move(done)});
        }
        for (Entry& entry : finished) {
            entry.thread.join();
        }
    }

    void JoinAll() {
        for (;;) {
            std::list<Entry> running;
            {
                const std::lock_guard lock(mutex_);
                running.swap(entries_);
            }
            if (running.empty()) {
                return;
            }
            for (Entry& entry : running) {
                entry.thread.join();
            }
        }
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Entry> entries_;
};

TaskThreads& Threads() {
    static TaskThreads threads;
    return threads;
}

// What the task and its control share: the monitor to deliver to.
class Channel {
public:
    void SetMonitor(const std::shared_ptr<TaskMonitor::Link>& link) {
        const std::lock_guard lock(mutex_);
        link_ = link;
    }

    // Queues `deliver` for the monitor's thread; drops it when there is no monitor (any more).
    template <typename Deliver>
    void Post(Deliver deliver) {
        std::shared_ptr<TaskMonitor::Link> link;
        {
            const std::lock_guard lock(mutex_);
            link = link_;
        }
        if (!link) {
            return;
        }
        const std::lock_guard lock(link->mutex);
        if (TaskMonitor* monitor = link->monitor) {
            QMetaObject::invokeMethod(
                monitor, [monitor, deliver = std::move(deliver)] { deliver(*monitor); },
                Qt::QueuedConnection);
        }
    }

private:
    std::mutex mutex_;
    std::shared_ptr<TaskMonitor::Link> link_;
};

// The task as its body sees it.
class RunningTask : public Task, public TaskCommunication {
public:
    RunningTask(QHash<QString, QString> params, std::shared_ptr<Channel> channel,
                TaskControlPtr control)
        : params_(std::move(params)), channel_(std::move(channel)), control_(std::move(control)) {}

    QString Param(const QString& name) const override { return params_.value(name); }
    TaskCommunication& Comm() override { return *this; }

    void Send(quint16 msgId, const QString& msgData) override {
        // The control is held only while the body runs, so a task kept after its end (the
        // job keeps the last one) does not keep its control alive.
        const TaskControlPtr control = control_.lock();
        if (!control) {
            return;
        }
        channel_->Post([control, msg = TaskMessage{msgId, msgData}](TaskMonitor& monitor) {
            emit monitor.taskMessage(control, msg);
        });
    }

private:
    const QHash<QString, QString> params_;
    const std::shared_ptr<Channel> channel_;
    const std::weak_ptr<TaskControl> control_;
};

class TaskControlImpl : public TaskControl {
public:
    TaskControlImpl(TaskMethod method, const QString& name)
        : method_(std::move(method)), name_(name) {}

    QString Name() const override { return name_; }

    TaskControl& MonitorWith(TaskMonitor& monitor) override {
        channel_->SetMonitor(monitor.GetLink());
        return *this;
    }

    TaskControl& SetParameter(const QString& name, const QString& value) override {
        params_.insert(name, value);
        return *this;
    }

    TaskControl& Run() override {
        if (started_) {
            return *this;
        }
        started_ = true;
        const TaskControlPtr self = shared_from_this();
        auto task = std::make_shared<RunningTask>(params_, channel_, self);
        Threads().Start([self, task, method = method_, channel = channel_] {
            try {
                method(task);
            } catch (...) {
                // The body reports its own failures; the task just ends.
            }
            channel->Post([self](TaskMonitor& monitor) { emit monitor.taskTerminated(self); });
        });
        return *this;
    }

private:
    const TaskMethod method_;
    const QString name_;
    QHash<QString, QString> params_;
    const std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
    bool started_ = false;
};

}  // namespace

TaskMonitor::TaskMonitor(QObject* parent) : QObject(parent), link_(std::make_shared<Link>()) {
    link_->monitor = this;
}

TaskMonitor::~TaskMonitor() {
    const std::lock_guard lock(link_->mutex);
    link_->monitor = nullptr;
}

TaskControlPtr CreateTask(TaskMethod method, const QString& name) {
    return std::make_shared<TaskControlImpl>(std::move(method), name);
}

void WaitForAllTasks() {
    Threads().JoinAll();
}

}  // namespace kestrano
