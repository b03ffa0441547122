// Keeps the keyboard's focus in sight: when the focus moves to an item inside
// the flickable's content, the flickable scrolls just enough to show it, with
// room for the ring drawn around it. Without it Tab walks on into controls
// below the fold that the owner cannot see. An item above the focused one
// that declares `revealsWhole: true` (a form's section, with the footer that
// explains its controls) is shown whole instead, when the view has room for it.
//
//   FocusReveal { flickable: scroll.contentItem as Flickable }
import QtQuick

QtObject {
    id: reveal
    property Flickable flickable: null
    readonly property Item focusItem: flickable ? flickable.Window.activeFocusItem : null
    property real margin: 6
    onFocusItemChanged: show(focusItem)

    function show(item) {
        const view = reveal.flickable
        if (!item || !view || !view.contentItem) return
        let above = item.parent
        while (above && above !== view.contentItem) above = above.parent
        if (!above) return
        let shown = item
        for (let group = item.parent; group && group !== view.contentItem; group = group.parent) {
            if (group.revealsWhole === true) {
                if (group.height + 2 * reveal.margin <= view.height) shown = group
                break
            }
        }
        const top = shown.mapToItem(view.contentItem, 0, 0).y - reveal.margin
        const bottom = top + shown.height + 2 * reveal.margin
        let y = view.contentY
        if (bottom > y + view.height) y = bottom - view.height
        // An item taller than the view shows its top.
        if (top < y) y = top
        const first = view.originY
        const last = view.originY + Math.max(0, view.contentHeight - view.height)
        view.contentY = Math.min(Math.max(y, first), last)
    }
}
