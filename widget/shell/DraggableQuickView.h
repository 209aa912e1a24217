#pragma once

#include <QPoint>
#include <QQuickView>

// A frameless Qt Quick window that its scene can drag: a scene emits
// enableDragging() on a press in its drag area, and the view then follows the
// mouse with the left button held until any button is released.
class DraggableQuickView : public QQuickView
{
    Q_OBJECT
public:
    explicit DraggableQuickView(bool staysOnTop);
    ~DraggableQuickView() override;

    // Shows the window, raises it and asks for keyboard activation.
    void showAndActivate();

    bool isDraggingEnabled() const { return draggingEnabled; }

public slots:
    void enableDragging();
    void disableDragging();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    // Raises its view and then requests activation, in that order.
    struct Activator
    {
        explicit Activator(QWindow *window) : window(window) {}
        void activate();
        QWindow *window;
    };

    bool draggingEnabled = false;
    QPoint pressPosition;
    Activator *activator;
};
