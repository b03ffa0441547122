// Wraps the main window's content: while the model asks for it, a modal
// sheet that only its buttons or a regained permission take away.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tessaran.DesignSystem
import Tessaran.HostApp

Item {
    id: wrapper
    // A ReengageScreenRecordingPresenter; null shows the content alone.
    property ReengageScreenRecordingModel model: null
    default property alias content: holder.data
    Item { id: holder; anchors.fill: parent }
    Component.onCompleted: if (model) model.contentShown()
    Component.onDestruction: if (model) model.contentHidden()
    // The window coming to the front asks again.
    Connections {
        target: wrapper.Window.window
        function onActiveChanged() { if (wrapper.Window.window.active && wrapper.model) wrapper.model.sceneActivated() }
    }
    Popup {
        objectName: "reengageSheet"
        modal: true
        closePolicy: Popup.NoAutoClose
        visible: wrapper.model !== null && wrapper.model.isPresenting
        anchors.centerIn: parent
        padding: 0
        width: sheetContent.width
        height: sheetContent.implicitHeight
        background: Rectangle { color: AppTokens.revision, AppTokens.color("windowBackground"); radius: 12 }
        ReengageScreenRecordingSheet {
            id: sheetContent
            objectName: "reengageSheetContent"
            onOpenSettings: wrapper.model.openSettings()
            onQuit: wrapper.model.quit()
        }
    }
}
