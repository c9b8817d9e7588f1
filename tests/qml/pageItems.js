// Finds the items of a page that a test looks at, since ids are private to
// the page's file.
.pragma library

function findAll(item, predicate, found = []) {
    if (predicate(item))
        found.push(item);
    for (let i = 0; i < item.children.length; ++i)
        findAll(item.children[i], predicate, found);
    return found;
}

function findItem(item, predicate) {
    return findAll(item, predicate)[0] || null;
}

// The one text item of an explanation page.
function textDisplayer(page) {
    return findItem(page, (item) => typeof item.getText === "function");
}

// The text of an explanation page as the reader sees it, markup rendered, one
// line per paragraph or list item.
function shownText(page) {
    const display = textDisplayer(page);
    return display.getText(0, display.length).replace(/[\u2028\u2029]/g, "\n");
}
