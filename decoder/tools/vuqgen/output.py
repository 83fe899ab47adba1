"""Writing generated files."""
import os


def write_if_changed(path, text):
    """Writes text to path unless the file holds it already, so that an
    unchanged output keeps its time stamp and nothing rebuilds; the file is
    replaced whole, never left half written."""
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path + '.tmp', 'w') as f:
        f.write(text)
    os.replace(path + '.tmp', path)
