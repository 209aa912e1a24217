/*
 * Drives a DraggableQuickView with synthetic mouse events and checks where the window ends up. The
 * helpers press, move and release go through send, which hands the event straight to the view,
 * while the scene answers through its enableDragging signal and its bodyMoves counter. init shows
 * a new window at a known position before each test and cleanup deletes it, so an armed drag or a
 * moved window is not carried into the next test.
 */
#include "shell/DraggableQuickView.h"

#include <QMouseEvent>
#include <QQuickItem>
#include <QTest>

class TestDraggableQuickView : public QObject
{
    Q_OBJECT

private:
    DraggableQuickView *view = nullptr;
    const QPoint start{300, 200};

    void send(QEvent::Type type, const QPointF &local, Qt::MouseButton button,
              Qt::MouseButtons held)
    {
        // The global position follows from where the window stands at the time of sending, in
        // whole pixels; the local position keeps its fraction.
        QMouseEvent event(type, local, view->mapToGlobal(local.toPoint()), button, held,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    }
    void press(const QPointF &at, Qt::MouseButton button = Qt::LeftButton)
    {
        send(QEvent::MouseButtonPress, at, button, button);
    }
    void move(const QPointF &to, Qt::MouseButtons held = Qt::LeftButton)
    {
        send(QEvent::MouseMove, to, Qt::NoButton, held);
    }
    void release(const QPointF &at, Qt::MouseButton button = Qt::LeftButton)
    {
        send(QEvent::MouseButtonRelease, at, button, Qt::NoButton);
    }
    int bodyMoves() const { return view->rootObject()->property("bodyMoves").toInt(); }

private slots:
    void init()
    {
        view = new DraggableQuickView(true);
        view->setSource(QUrl::fromLocalFile(QStringLiteral(PERLANE_TEST_DATA "/DragScene.qml")));
        QVERIFY(view->rootObject());
        // The signal is declared in QML and has no C++ member to point at, hence the string-based
        // connection.
        connect(view->rootObject(), SIGNAL(enableDragging()), view, SLOT(enableDragging()));
        view->setPosition(start);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view));
        QTRY_COMPARE(view->position(), start);
    }

    void cleanup()
    {
        delete view;
        view = nullptr;
    }

    void flags()
    {
        QCOMPARE(int(view->flags()), 0x40800);
        DraggableQuickView card(false);
        QCOMPARE(int(card.flags()), 0x800);
    }

    void headerPressThenMovesDragUntilRelease()
    {
        press(QPointF(10, 10));
        QVERIFY(view->isDraggingEnabled());
        move(QPointF(30, 25));
        QTRY_COMPARE(view->position(), start + QPoint(20, 15));
        QCOMPARE(bodyMoves(), 0);

        release(QPointF(30, 25));
        QVERIFY(!view->isDraggingEnabled());
        move(QPointF(80, 80));
        // Gives an unwanted window move time to take effect; compared at once, the old position
        // would match anyway.
        QTest::qWait(50);
        QCOMPARE(view->position(), start + QPoint(20, 15));
    }

    void bodyPressDoesNotDragAndMovesReachTheScene()
    {
        press(QPointF(10, 60));
        QVERIFY(!view->isDraggingEnabled());
        move(QPointF(40, 70));
        move(QPointF(60, 80));
        QTest::qWait(50);
        QCOMPARE(view->position(), start);
        QCOMPARE(bodyMoves(), 2);
        release(QPointF(60, 80));
    }

    void onlyTheLeftButtonDrags()
    {
        press(QPointF(10, 10), Qt::RightButton);
        // Arms the drag by hand, so that the held button alone decides that the window stays.
        view->enableDragging();
        move(QPointF(50, 50), Qt::RightButton);
        QTest::qWait(50);
        QCOMPARE(view->position(), start);
        release(QPointF(50, 50), Qt::MiddleButton); // any button disarms
        QVERIFY(!view->isDraggingEnabled());
    }

    void fractionalPositionsRoundHalfUp()
    {
        press(QPointF(10.5, 10.5)); // recorded as (11, 11)
        move(QPointF(-10.5, 20.4)); // taken as (-10, 20)
        // Press and move are rounded before they are subtracted: -10 - 11 = -21 and 20 - 11 = 9.
        QTRY_COMPARE(view->position(), start + QPoint(-21, 9));
    }

    void armedWithoutPressUsesTheLastPress()
    {
        press(QPointF(10, 60)); // body: records the press, does not arm
        release(QPointF(10, 60));
        view->enableDragging();
        move(QPointF(15, 70));
        QTRY_COMPARE(view->position(), start + QPoint(5, 10));
    }

    void hidingKeepsDraggingArmed()
    {
        view->enableDragging();
        view->hide();
        QVERIFY(view->isDraggingEnabled());
        release(QPointF(0, 0));
        QVERIFY(!view->isDraggingEnabled());
    }
};

QTEST_MAIN(TestDraggableQuickView)
#include "tst_draggablequickview.moc"
