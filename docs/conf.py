"""Sphinx configuration of kelvor's documentation: Markdown pages (MyST), the
API reference from the installed package's numpydoc docstrings, and a gallery
whose pictures are drawn by running its code at build time."""

import kelvor

project = "kelvor"
author = "The kelvor developers"
release = version = kelvor.__version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "numpydoc",
    "matplotlib.sphinxext.plot_directive",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3
exclude_patterns = ["_build"]

# The API pages list members themselves; numpydoc only renders sections.
numpydoc_show_class_members = False
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": False}

# Gallery code runs from the repository root, where data/ is.
plot_working_directory = str(__import__("pathlib").Path(__file__).resolve().parents[1])
plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 96)]

html_theme = "alabaster"
html_title = f"kelvor {release}"
