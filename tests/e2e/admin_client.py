"""The administration client of scripts/quillonadm, loaded as a module for the
end-to-end tests (the tool is one file without a .py name)."""
import importlib.machinery
import importlib.util
import os

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "quillonadm")

_loader = importlib.machinery.SourceFileLoader("quillonadm", PATH)
quillonadm = importlib.util.module_from_spec(importlib.util.spec_from_loader("quillonadm", _loader))
_loader.exec_module(quillonadm)

AdminClient = quillonadm.AdminClient
AdminError = quillonadm.AdminError
address = quillonadm.address
NO_LIST = quillonadm.NO_LIST
NOT_CREATED = quillonadm.NOT_CREATED
text = quillonadm.text
user_record = quillonadm.user_record
