"""What the module publishes, in registration order."""

CLASSES = [
    "PyCorvaneConfig",
    "PyCorvaneService",
    "PyCorvaneHandle",
    "PyAppliedSystemProxy",
    "PyTranslationWarning",
    "PyUnsupportedFeature",
    "PyTranslationResult",
    "PyReverseUriSummary",
    "PyUriInfo",
    "PyDiagnostic",
    "PyConnection",
    "PyOutboundConnector",
    "PyOutboundStream",
]

# name -> text signature
FUNCTIONS = {
    "translate_kestal_args": "(args)",
    "translate_kestal_uri": "(local, remotes)",
    "check_kestal_args": "(args)",
    "validate_kestal_args": "(args)",
    "kestal_runtime_options": "(args)",
    "init_kestal_logging": "(default_level)",
    "run_kestal_test": "(args, target)",
    "describe_reverse_kestal_uri": "(uri)",
    "check_kestal_uri": "(uri)",
    "redact_kestal_uri": "(uri)",
    "diagnostics_for_uri": "(uri)",
    "supported_features": "()",
    "explain_config_toml": "(toml_str)",
    "explain_kestal_args": "(args)",
    "explain_kestal_uri": "(uri)",
    "route_explain": "(toml_str, target)",
    "test_upstream_connect": "(uri, timeout_secs)",
    "apply_system_proxy": "(kind, address)",
}

EXCEPTIONS = [
    "CorvaneError",
    "ConfigError",
    "StartupError",
    "ReloadError",
    "ShutdownError",
    "UnsupportedFeatureError",
    "InternalError",
    "ConnectionError",
    "ConnectionClosedError",
    "TimeoutError",
    "DnsError",
    "AuthError",
    "TlsError",
    "LoopMismatchError",
    "ConnectionCancelledError",
    "UseAfterCloseError",
    "UdpAssociationError",
    "UnsupportedCompositionError",
]

CONSTRUCTIBLE = {"PyCorvaneService", "PyConnection"}
