/*
 * Shrinks a window that is larger than the given area by one factor, the smaller of the width and
 * height ratios, applied to the window and each descendant that is not a window of its own.
 * Widgets that a layout places are left to it; absolutely placed ones get their geometry scaled,
 * and set point sizes, style-sheet pixel lengths and layout spacing and margins scale alike. The
 * window is resized last, from the size it had on entry.
 */
#include "frontends/WindowFit.h"

#include <QLayout>
#include <QRegularExpression>
#include <QWidget>
#include <cmath>

namespace
{
// Lengths in a style sheet ("border-radius: 15px") scaled by factor, each to the nearest pixel.
QString scaledStyleSheet(const QString& sheet, qreal factor)
{
    static const QRegularExpression pixels("(\\d+)px");
    QString scaled;
    qsizetype last = 0;
    // Text between matches is copied unchanged; each length is rounded, so "15px" at a factor of
    // 0.8 becomes "12px".
    for (const QRegularExpressionMatch& match : pixels.globalMatch(sheet)) {
        scaled += QStringView(sheet).mid(last, match.capturedStart() - last);
        scaled += QString::number(qRound(match.captured(1).toDouble() * factor)) + "px";
        last = match.capturedEnd();
    }
    return scaled + sheet.mid(last);
}

bool placedByLayout(const QWidget* widget)
{
    const QWidget* parent = widget->parentWidget();
    // Only a widget held by its parent's layout is sized by that layout; any other keeps absolute
    // geometry, which must be scaled here.
    return parent && parent->layout() && parent->layout()->indexOf(widget) >= 0;
}
} // namespace

void fitWindowInto(QWidget* window, QSize available)
{
    const QSize size = window->size();
    if (size.isEmpty() || available.isEmpty() ||
        (size.width() <= available.width() && size.height() <= available.height()))
        return;
    // For example, 559 x 450 into 1280 x 335 gives min(2.29, 0.744) = 0.744, so the height
    // decides.
    const qreal factor =
        qMin(qreal(available.width()) / qreal(size.width()), qreal(available.height()) / qreal(size.height()));
    // Down, so that rounding never takes the window past the area.
    const auto length = [factor](int value) { return int(std::floor(value * factor)); };

    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    widgets.prepend(window);
    for (QWidget* widget : std::as_const(widgets)) {
        if (widget->isWindow() && widget != window)
            continue;
        if (widget != window && !placedByLayout(widget)) {
            const QRect box = widget->geometry();
            widget->setGeometry(
                QRect(QPoint(length(box.x()), length(box.y())), QSize(length(box.width()), length(box.height()))));
        }
        QFont font = widget->font();
        // Only a point size set on the widget itself is scaled: a child without its own font
        // inherits the parent's scaled one, and scaling it again would shrink it twice.
        // Pixel-sized fonts report a point size of -1 and are skipped.
        if (widget->testAttribute(Qt::WA_SetFont) && (font.resolveMask() & QFont::SizeResolved) &&
            font.pointSizeF() > 0) {
            font.setPointSizeF(font.pointSizeF() * factor);
            widget->setFont(font);
        }
        if (!widget->styleSheet().isEmpty())
            widget->setStyleSheet(scaledStyleSheet(widget->styleSheet(), factor));
        if (QLayout* layout = widget->layout(); layout && widget != window) {
            layout->setSpacing(length(layout->spacing()));
            const QMargins margins = layout->contentsMargins();
            layout->setContentsMargins(length(margins.left()), length(margins.top()), length(margins.right()),
                                       length(margins.bottom()));
        }
    }
    // Resized from the size read on entry, floored like every other length, so the result never
    // exceeds the area.
    window->resize(length(size.width()), length(size.height()));
}
