import QtQuick
import QtQuick.Controls
import QtTest
import App.Controller 1.0
import Quillmoor
import Quillmoor.Test 1.0
import "pageItems.js" as PageItems

TestCase {
    id: testCase
    name: "Credits"
    width: 300
    height: 550
    when: windowShown

    Component {
        id: pageComponent
        Credits { width: testCase.width; height: testCase.height }
    }

    Component {
        id: windowComponent
        Main {}
    }

    function labelsOf(page) {
        return PageItems.findAll(page, (item) => item instanceof Label);
    }

    function linksOf(page) {
        return labelsOf(page).filter((label) => label.text.startsWith("<html>"));
    }

    function test_titleVersionAndBuildTime() {
        const page = createTemporaryObject(pageComponent, testCase);
        const labels = labelsOf(page);
        compare(labels[0].text, "Quillmoor");
        compare(labels[0].font.bold, true);
        compare(labels[1].text, "Version " + Controller.applicationVersion);
        compare(labels[2].text, "Built " + Controller.applicationBuildTimestamp);
        verify(Controller.applicationVersion.length > 0);
        verify(Controller.applicationBuildTimestamp.length > 0);
        for (let i = 1; i < labels.length; ++i)
            compare(labels[i].font.bold, false, labels[i].text);
    }

    // Each link shows its address without the scheme and points at the whole
    // address; a mismatch would send the reader somewhere else than it says.
    function test_links() {
        const page = createTemporaryObject(pageComponent, testCase);
        const links = linksOf(page);
        compare(links.length, 4);
        const form = /^<html><style type="text\/css"><\/style><a href="(https?):\/\/([^"<>]+)">([^<]+)<\/a><\/html>$/;
        for (const link of links) {
            const parts = link.text.match(form);
            verify(parts !== null, link.text);
            compare(parts[3], parts[2]);
            compare(link.textFormat, Text.AutoText);
        }
        verify(links[3].text.indexOf('href="http://miniupnp.free.fr/files/"') > 0, links[3].text);
    }

    function test_creditsNameNoStrangers() {
        const page = createTemporaryObject(pageComponent, testCase);
        const texts = labelsOf(page).map((label) => label.text);
        const credits = texts.slice(3).filter((text) => !text.startsWith("<html>"));
        compare(credits.length, 4);
        verify(credits[0].indexOf("the Quillmoor developers") >= 0, credits[0]);
        verify(credits[1].startsWith("STUN client library by the Quillmoor developers"), credits[1]);
        verify(credits[2].startsWith("PCP/NAT-PMP client library\nCopyright (c) "), credits[2]);
        verify(credits[2].endsWith(" the Quillmoor developers"), credits[2]);
        verify(credits[3].startsWith("miniupnpc\nCopyright (c) 2005-2022 Thomas Bernard\n"), credits[3]);
        verify(credits[3].indexOf("3. Neither the name of the University") > 0, credits[3]);
        verify(credits[3].endsWith("EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE."), credits[3]);
    }

    // At the window's width every label wraps inside the 260-pixel column, the
    // long licence included, and the page scrolls vertically only.
    function test_wrapsInsideTheColumn() {
        const page = createTemporaryObject(pageComponent, testCase);
        const flickable = findChild(page, "scrollContainer");
        tryVerify(() => flickable.contentHeight > flickable.height, 1000, "the licence fits the window?");
        compare(flickable.contentWidth, flickable.width);
        for (const label of labelsOf(page)) {
            compare(label.width, 260, label.text);
            verify(label.contentWidth <= 260, label.text);
            compare(label.horizontalAlignment, Text.AlignHCenter);
            compare(label.wrapMode, Text.Wrap);
        }
        verify(flickable.ScrollBar.vertical.size < 1);
        flickable.contentY = flickable.contentHeight - flickable.height;
        const back = findChild(page, "footerButton");
        verify(back.y >= flickable.y + flickable.height, "Back scrolls away with the text");
    }

    // A click on a link hands its address to the desktop's browser; the page
    // stays where it is, above the analysis page.
    function test_linksOpenInTheBrowser() {
        const window = createTemporaryObject(windowComponent, testCase);
        const stack = window.contentItem.children[0];
        waitForRendering(stack);
        mouseClick(findChild(stack.currentItem, "footerButton"));
        tryCompare(stack, "depth", 2);
        tryCompare(stack, "busy", false);
        const page = stack.currentItem;
        verify(page instanceof Credits);
        const view = findChild(page, "scrollContainer");
        tryVerify(() => view.contentHeight > view.height);

        compare(Browser.openedUrls.length, 0);
        const expected = [];
        for (const link of linksOf(page)) {
            const top = link.mapToItem(view.contentItem, 0, 0).y;
            view.contentY = Math.min(top, view.contentHeight - view.height);
            mouseClick(link);
            expected.push(link.text.match(/href="([^"]+)"/)[1]);
            compare(Browser.openedUrls, expected);
        }
        compare(expected.length, 4);
        compare(stack.depth, 2);
        verify(stack.currentItem === page);
    }
}
