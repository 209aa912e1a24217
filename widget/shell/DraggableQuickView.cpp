#include "shell/DraggableQuickView.h"

#include <QMouseEvent>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

void DraggableQuickView::Activator::activate()
{
    window->raise();
#ifdef Q_OS_WIN
    // Windows lets a process take the foreground when the user's own action
    // gave it the right: a click on its tray icon, its start, or a later start
    // that passed its right on (AllowSetForegroundWindow). Qt's activation
    // alone would only flash the taskbar.
    SetForegroundWindow(reinterpret_cast<HWND>(window->winId()));
#endif
    window->requestActivate();
}

DraggableQuickView::DraggableQuickView(bool staysOnTop)
    : QQuickView(static_cast<QWindow *>(nullptr)), activator(new Activator(this))
{
    Qt::WindowFlags windowFlags = Qt::FramelessWindowHint;
    if (staysOnTop)
        windowFlags |= Qt::WindowStaysOnTopHint;
    setFlags(windowFlags);
}

DraggableQuickView::~DraggableQuickView()
{
    delete activator;
}

void DraggableQuickView::showAndActivate()
{
    show();
    activator->activate();
}

void DraggableQuickView::enableDragging()
{
    draggingEnabled = true;
}

void DraggableQuickView::disableDragging()
{
    draggingEnabled = false;
}

void DraggableQuickView::mousePressEvent(QMouseEvent *event)
{
    // The scene may arm dragging while it handles this press, so the press
    // point must be known before the event is passed on.
    pressPosition = event->localPos().toPoint();
    QQuickView::mousePressEvent(event);
}

void DraggableQuickView::mouseReleaseEvent(QMouseEvent *event)
{
    draggingEnabled = false;
    QQuickView::mouseReleaseEvent(event);
}

void DraggableQuickView::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton) || !draggingEnabled) {
        QQuickView::mouseMoveEvent(event);
        return;
    }
    // The position is measured in the window that has just moved, so the
    // grabbed point stays under the cursor.
    const QPoint offset = event->localPos().toPoint() - pressPosition;
    setPosition(geometry().topLeft() + offset);
}
