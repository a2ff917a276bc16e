#pragma once

// Checks of how a shown page looks to the user, measured on the pixels the
// window really painted:
// - contrast: every visible label, line edit (text or placeholder), button
//   (text, icon, check-box indicator) and item-view row is cropped from a
//   grab of its window; the background is the colour painted most often in
//   the crop and the text colour the painted colour that differs most from
//   it. The WCAG 2.1 contrast ratio of the two must be at least 4.5:1 for
//   body text and 3:1 for large text (24 px, or 18.67 px bold) and icons.
//   Text that paints no pixel apart from its background fails too. A
//   button whose content is child labels is checked through them; of its
//   own pixels only a glyph counts (not its fill, gradient or frame). What
//   is fading in or out (an opacity effect below 1) is not measured.
// - leading edge (right-to-left looks only): the app bar title's and each
//   form label's painted text ends within a margin of the right edge of the
//   area that holds it (the page for the title, the label's parent for form
//   labels).
// - non-text contrast: the boundary of every text field, check box, radio
//   button and framed button (its outline, or its fill where it has no
//   outline) reaches 3:1 against the pixels around it (WCAG 1.4.11).
// - dialogs in place (dialog windows only): the dialog is measured where
//   the user sees it, composed over its window with the scrim: it lies
//   within the window, its edge stands out 3:1 from the scrim around it,
//   and no text of the page behind shows through the scrim at more than
//   3:1.
// - focus: right after a page opens the keyboard focus is on its first text
//   field (in reading order) or, without one, on a Tab stop of the page
//   outside its app bar (a page opened by a click in another pane may leave
//   the focus there). Tab from there visits every stop (up to 40): each lies
//   shown within the window, and the focus moving on from it changes the
//   pixels within 4 px around it (around the current row of an item view)
//   by 3:1 over at least the area of a 2 px ring (1.5 times its outline's
//   length, for rounded corners and clipped sides).
// - Tab order: the whole round is compared with the reading order of its
//   stops, by a rule of the check's own: the panes (a page stack of the
//   window, a pane of the two-pane layout, or a dialog) in the order of
//   their places, each pane's stops from its first to its last. Within a
//   pane the stops are put into rows first (two lie in one row when the
//   vertical centre of either lies within the other's height, and so does
//   every stop joined to them that way), the rows top to bottom, a row from
//   its leading edge (right to left mirrored); stops in one scroll area are
//   placed in its content, and a scroll area stands for its stops beside
//   the controls around it; an item view with controls in its rows reads at
//   its current row among them. Each Tab must go on to the stop read next
//   (after the window's last stop, its first); a round that leaves a pane
//   before its last stop and comes back to it is a fault too.
// Each failure is one line naming the route, the widget's object name (or
// its class) and the two colours.

#include <optional>
#include <utility>

#include <QColor>
#include <QImage>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

class QWidget;

namespace zentrel::test {

enum class Look { light, dark, rightToLeft };

// "light", "dark", "rtl": the folder name of the look's grabs.
QString lookName(Look look);

// Every check that applies to the look (the leading-edge check only right
// to left, the dialog check only for dialog windows). An empty list: the
// page passed.
QStringList checkPageLook(QWidget* page, const QString& route, Look look);

QStringList checkContrast(QWidget* page, const QString& route);
QStringList checkLeadingEdge(QWidget* page, const QString& route);
QStringList checkNonTextContrast(QWidget* page, const QString& route);
// For a dialog window (a window with a parent window); nothing to check for
// any other page.
QStringList checkDialogInPlace(QWidget* dialog, const QString& route);
// Right to left, the labels of a field in a column (its caption above it,
// its helper or message below it, or a label whose buddy it is) end at the
// field's right edge, within a small margin.
QStringList checkFormLabelsLeadingEdge(QWidget* page, const QString& route);

// The focus right after the page opened: on its first text field, else on
// one of its Tab stops outside its app bar.
QStringList checkInitialFocus(QWidget* page, const QString& route);
// Tabs through the stops of the page's window from the focus (up to
// `maxStops`) and gives the focus back to where it was. Each stop is shown
// within the window, its focus indicator changes the pixels around it, and
// the round is the window's reading order.
QStringList checkTabStops(QWidget* page, const QString& route, int maxStops = 40);

// A dialog as it opens: its one default button (where it has push buttons)
// is drawn as the default (its look differs from that of a button that is
// none), and the keyboard is on it, or on a field the dialog asks for, or
// on an option of a dialog without push buttons or an action of a sheet of
// actions (flat rows, none the default), with the focus ring shown.
QStringList checkDialogDefault(QWidget* dialog, const QString& route);

// The colours a widget shows, measured on its window's grab: the background
// painted most in its area (its children included) and the painted colour furthest from it (absent
// when nothing but the background is painted).
struct PaintedColors {
  QColor background;
  std::optional<QColor> text;
};
PaintedColors paintedColors(QWidget* widget);

// The WCAG 2.1 contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

// What the user sees of the page's window: for a dialog window the window
// it belongs to with every dialog open over it, this one on top, at their
// places; for any other page its window.
QImage grabInPlace(QWidget* page);

// Writes the page's window grab (as grabInPlace) to <root>/<look>/<layout>/<route>.png (the
// route's slashes become underscores, "/" alone "root") and returns the
// file's path, or an empty text when it could not be written.
QString writePageGrab(QWidget* page, const QString& root, Look look, const QString& layout, const QString& route);

}  // namespace zentrel::test

// --- Languages -------------------------------------------------------------
//
// - language change: after a switch of the language, every text the page's
//   window shows (labels, buttons, placeholders, tabs, the visible rows of
//   item views, combo boxes, group boxes, tool tips, the texts of the
//   actions on shown widgets and of shown menus, window titles) is looked up
//   in the catalog of the old language. A text that is the old catalog's
//   text of a message whose text differs in the new catalog, and that is no
//   text of the new catalog, was not rebuilt: one failure line names the
//   route, the widget, the message key and the new text.
// - text order (right-to-left windows): every text widget is painted once
//   more into a recorder of the text runs the painter draws. The runs of one
//   line, read from left to right, must be a part of one of the widget's
//   texts; for a text that reads left to right (Latin letters and no Hebrew
//   or Arabic ones, or a path or an address) the same characters in another
//   order are a failure: ".Items in this folder 2" painted for
//   "2 Items in this folder.".

namespace zentrel::test {

// The texts of one catalog: message key -> text (fixed messages) or pattern
// with "{name}" arguments (messages with parameters).
struct CatalogTexts {
  QString locale;
  QHash<QString, QString> fixed;
  QHash<QString, QString> patterns;
};

// The texts the page's window shows, each with the widget showing it
// (object name or class, text; bidirectional marks removed), but for the
// widgets in parts whose object names are listed.
QList<std::pair<QString, QString>> shownTexts(QWidget* page, const QStringList& fixedTextParts = {});

// `userTexts`: what the page showed before the switches that is no text of
// its catalog (names and values the user gave, such as a database called
// "Tour", which happens to be a German text): never taken for a catalog's.
// `fixedTextParts`: object names of the parts whose texts stay as they are
// in every language (the mailbox screens' "Delete" is no catalog text; a
// language's own name); wildcards ("locale_??") take every name they match.
QStringList checkLanguageChanged(QWidget* page, const QString& route, const CatalogTexts& from, const CatalogTexts& to,
                                 const QSet<QString>& userTexts = {}, const QStringList& fixedTextParts = {});
// The texts the page shows that are none of the catalog's.
QSet<QString> textsNotFrom(QWidget* page, const CatalogTexts& catalog);

QStringList checkTextOrder(QWidget* page, const QString& route);

// True for a text that reads left to right whatever the window's direction:
// Latin (or other left-to-right) letters and none of a right-to-left script,
// or a path ("/…", "~/…") or an address ("scheme://…").
bool readsLeftToRight(const QString& text);

}  // namespace zentrel::test
