// A busy indicator: a ring of white sectors around an empty centre, lit one after the other
// while it animates.
#pragma once

#include <QTimer>
#include <QWidget>

namespace kestrano {

class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSectors = 12;

    explicit BusyIndicator(QWidget* parent = nullptr);

    bool Animate() const { return timer_.isActive(); }
    void SetAnimate(bool animate);

    // The sector that is lit now, 0 to kSectors - 1.
    int Frame() const { return frame_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer timer_;
    int frame_ = 0;
};

}  // namespace kestrano
