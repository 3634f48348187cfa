"""python -m kelvor: the kelvor command."""

import sys

from .cli import main

sys.exit(main())
