// The drop window: takes the first PDF file dropped on it, runs the compression job on it in
// a background task, shows the job's messages in its caption, and links to the maker's site.
#pragma once

#include <QWidget>
#include <memory>

#include "platform/Task.h"

class QAction;
class QDropEvent;
class QLabel;
class QTimer;

namespace Ui {
class MainFm;
}

namespace kestrano {

class BusyIndicator;

class TMainFm : public QWidget {
    Q_OBJECT
public:
    explicit TMainFm(QWidget* parent = nullptr);
    ~TMainFm() override;

    // The window's parts, named as in its layout.
    QLabel* DragPanel;
    QAction* acHome;
    TaskMonitor* OmniEventMonitor;
    BusyIndicator* ActivityIndicator;
    QTimer* WebTimer;
    QLabel* Label2;
    // The background of the busy view, in the panel's place: a deep shade of the panel's blue
    // on which the white indicator reads clearly.
    QWidget* BusyPanel;

    // The one-shot start-up timer's handler; `Sender` is the timer that fired.
    void WebTimerTimer(QObject* Sender);

    // The running job's control; empty while no job runs.
    const TaskControlPtr& ScanTask() const { return FScanTask; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void FormDestroy();
    void WMDropFiles(QDropEvent& event);
    void OmniEventMonitorTaskMessage(const TaskControlPtr& task, const TaskMessage& msg);
    void OmniEventMonitorTaskTerminated(const TaskControlPtr& task);
    // The link Label2's click handler; the name it has always had, after an earlier label.
    void Label1Click();
    void acHomeExecute();

    void SetIdle(bool idle);
    void StartScanTask(const QString& fileName);
    static void ScanTaskExecute(const TaskPtr& task);

    std::unique_ptr<Ui::MainFm> ui_;
    TaskControlPtr FScanTask;
};

// The program's main window, from its creation at start-up until the end of the program.
extern TMainFm* MainFm;

}  // namespace kestrano
