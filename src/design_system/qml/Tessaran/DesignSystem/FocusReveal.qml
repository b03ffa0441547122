// Keeps the keyboard's focus in sight: when the focus moves to an item inside
// the flickable's content, the flickable scrolls just enough to show it, with
// room for the ring drawn around it. Without it Tab walks on into controls
// below the fold that the owner cannot see.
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
        const top = item.mapToItem(view.contentItem, 0, 0).y - reveal.margin
        const bottom = top + item.height + 2 * reveal.margin
        let y = view.contentY
        if (bottom > y + view.height) y = bottom - view.height
        // An item taller than the view shows its top.
        if (top < y) y = top
        const first = view.originY
        const last = view.originY + Math.max(0, view.contentHeight - view.height)
        view.contentY = Math.min(Math.max(y, first), last)
    }
}
