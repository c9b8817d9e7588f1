// Finds the items of a page by what they are, where they carry no object name.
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

// The text of a text item as the reader sees it, markup rendered, one line
// per paragraph or list item.
function shownText(textItem) {
    return textItem.getText(0, textItem.length).replace(/[\u2028\u2029]/g, "\n");
}
