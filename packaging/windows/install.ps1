#Requires -Version 5.1
#Requires -RunAsAdministrator
<#
.SYNOPSIS
Installs tavrin-agent as the Windows service TavrinAgent ("Tavrin Agent") and starts it.

.DESCRIPTION
Copies the agent to %ProgramFiles%\Tavrin\tavrin-agent.exe (and frpc.exe beside it when
-FrpcPath is given), keeps its state under %ProgramData%\Tavrin\ with a protected DACL
(SYSTEM, Administrators and the owner only, nothing inherited), stores the device token
there without echoing it, creates the empty device-id file a fresh device activates
into, registers the service (automatic start, restart on failure) and starts it.

Run again to upgrade or to change settings: the service is stopped, updated and
started again; an existing device id is kept.

.PARAMETER ExePath
The agent to install. Default: tavrin-agent.exe beside this script.

.PARAMETER TokenFile
A file holding the device token. With neither -TokenFile nor -Token the token is
asked for (input hidden).

.PARAMETER Token
The device token as a SecureString, e.g. (Read-Host -AsSecureString).

.PARAMETER ControlApiUrl
The control-plane base URL. Default: the agent's built-in URL.

.PARAMETER ProxyUrl
Outbound proxy (http://, https:// or socks5://, with user:password@ if needed). Kept in
%ProgramData%\Tavrin\proxy.url, never in the service's command line.

.PARAMETER FrpcPath
The tunnel client (frpc.exe) to install as %ProgramFiles%\Tavrin\frpc.exe.

.EXAMPLE
.\install.ps1 -ExePath .\tavrin-agent.exe -TokenFile .\device.token -FrpcPath .\frpc.exe
#>
[CmdletBinding(DefaultParameterSetName = 'Prompt')]
param(
    [string] $ExePath = (Join-Path $PSScriptRoot 'tavrin-agent.exe'),

    [Parameter(ParameterSetName = 'TokenFile', Mandatory = $true)]
    [string] $TokenFile,

    [Parameter(ParameterSetName = 'Token', Mandatory = $true)]
    [System.Security.SecureString] $Token,

    [string] $ControlApiUrl,
    [string] $ProxyUrl,
    [string] $FrpcPath
)

Set-StrictMode -Version 3.0
$ErrorActionPreference = 'Stop'

$ServiceName = 'TavrinAgent'
$DisplayName = 'Tavrin Agent'
# A 32-bit PowerShell sees "Program Files (x86)" as ProgramFiles; the agent is 64-bit.
$ProgramFilesDir = if ($env:ProgramW6432) { $env:ProgramW6432 } else { $env:ProgramFiles }
$InstallDir = Join-Path $ProgramFilesDir 'Tavrin'
$DataDir = Join-Path $env:ProgramData 'Tavrin'
$FrpcDir = Join-Path $DataDir 'frpc'
$ExeTarget = Join-Path $InstallDir 'tavrin-agent.exe'
$FrpcTarget = Join-Path $InstallDir 'frpc.exe'
$TokenTarget = Join-Path $DataDir 'device.token'
$DeviceIdTarget = Join-Path $DataDir 'device.id'
$ProxyTarget = Join-Path $DataDir 'proxy.url'

$SystemSid = New-Object System.Security.Principal.SecurityIdentifier(
    [System.Security.Principal.WellKnownSidType]::LocalSystemSid, $null)
$AdminsSid = New-Object System.Security.Principal.SecurityIdentifier(
    [System.Security.Principal.WellKnownSidType]::BuiltinAdministratorsSid, $null)
$OwnerRightsSid = New-Object System.Security.Principal.SecurityIdentifier('S-1-3-4')
$Utf8NoBom = New-Object System.Text.UTF8Encoding($false)

# Owner Administrators; full control for SYSTEM (the service), Administrators and
# whoever owns the object; inheritance from above cut off. Directories pass the same
# entries on to what the agent creates in them later.
function New-PrivateSecurity {
    param([switch] $Directory)
    if ($Directory) {
        $security = New-Object System.Security.AccessControl.DirectorySecurity
        $inheritance = [System.Security.AccessControl.InheritanceFlags]'ContainerInherit, ObjectInherit'
    } else {
        $security = New-Object System.Security.AccessControl.FileSecurity
        $inheritance = [System.Security.AccessControl.InheritanceFlags]::None
    }
    $security.SetOwner($AdminsSid)
    $security.SetAccessRuleProtection($true, $false)
    foreach ($sid in @($SystemSid, $AdminsSid, $OwnerRightsSid)) {
        $rule = New-Object System.Security.AccessControl.FileSystemAccessRule(
            $sid,
            [System.Security.AccessControl.FileSystemRights]::FullControl,
            $inheritance,
            [System.Security.AccessControl.PropagationFlags]::None,
            [System.Security.AccessControl.AccessControlType]::Allow)
        $security.AddAccessRule($rule)
    }
    return $security
}

function New-PrivateDirectory {
    param([string] $Path)
    if (-not (Test-Path -LiteralPath $Path -PathType Container)) {
        New-Item -ItemType Directory -Path $Path | Out-Null
    }
    Set-Acl -LiteralPath $Path -AclObject (New-PrivateSecurity -Directory)
}

# Written beside the target (so it never exists outside the private directory),
# given the private DACL, then moved over the target.
function Write-PrivateFile {
    param([string] $Path, [string] $Content)
    $temporary = "$Path.new-$PID"
    try {
        [System.IO.File]::WriteAllText($temporary, $Content, $Utf8NoBom)
        Set-Acl -LiteralPath $temporary -AclObject (New-PrivateSecurity)
        Move-Item -LiteralPath $temporary -Destination $Path -Force
    } finally {
        if (Test-Path -LiteralPath $temporary) { Remove-Item -LiteralPath $temporary -Force }
    }
}

function ConvertTo-PlainText {
    param([System.Security.SecureString] $Secure)
    $bstr = [System.Runtime.InteropServices.Marshal]::SecureStringToBSTR($Secure)
    try {
        return [System.Runtime.InteropServices.Marshal]::PtrToStringBSTR($bstr)
    } finally {
        [System.Runtime.InteropServices.Marshal]::ZeroFreeBSTR($bstr)
    }
}

# The service command line quotes every value: none may hold a double quote or end in
# a backslash (which would escape the closing quote).
function Format-Argument {
    param([string] $Value)
    if ($Value.Contains('"') -or $Value.EndsWith('\')) {
        throw "Cannot put this value on the service command line: $Value"
    }
    return '"' + $Value + '"'
}

function Assert-Url {
    param([string] $Name, [string] $Value, [string[]] $Schemes)
    $uri = $null
    if ($Value -match '\s' -or -not [System.Uri]::TryCreate($Value, [System.UriKind]::Absolute, [ref] $uri) -or
        $Schemes -notcontains $uri.Scheme) {
        # The value itself may hold a password: do not print it.
        throw "$Name must be an absolute URL starting with $($Schemes -join '://, ')://"
    }
}

function Resolve-ExistingFile {
    param([string] $Name, [string] $Path)
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) { throw "$Name not found: $Path" }
    return (Resolve-Path -LiteralPath $Path).ProviderPath
}

function Copy-Program {
    param([string] $Source, [string] $Target)
    if ([string]::Equals($Source, $Target, [System.StringComparison]::OrdinalIgnoreCase)) { return }
    Copy-Item -LiteralPath $Source -Destination $Target -Force
    Unblock-File -LiteralPath $Target
}

# --- check the input before anything changes
$ExeSource = Resolve-ExistingFile 'ExePath' $ExePath
$FrpcSource = $null
if ($FrpcPath) { $FrpcSource = Resolve-ExistingFile 'FrpcPath' $FrpcPath }
if ($ControlApiUrl) { Assert-Url 'ControlApiUrl' $ControlApiUrl @('https', 'http') }
if ($ProxyUrl) { Assert-Url 'ProxyUrl' $ProxyUrl @('http', 'https', 'socks5') }

switch ($PSCmdlet.ParameterSetName) {
    'TokenFile' {
        $tokenSource = Resolve-ExistingFile 'TokenFile' $TokenFile
        $plainToken = [System.IO.File]::ReadAllText($tokenSource).Trim()
    }
    'Token' { $plainToken = (ConvertTo-PlainText $Token).Trim() }
    default { $plainToken = (ConvertTo-PlainText (Read-Host -Prompt 'Device token' -AsSecureString)).Trim() }
}
if (-not $plainToken) { throw 'The device token is empty.' }

# --- stop a running copy so its program can be replaced
$service = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($service -and $service.Status -ne 'Stopped') {
    Write-Host "Stopping $ServiceName"
    Stop-Service -Name $ServiceName -Force
    $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(30))
}

# --- program files
if (-not (Test-Path -LiteralPath $InstallDir -PathType Container)) {
    New-Item -ItemType Directory -Path $InstallDir | Out-Null
}
Copy-Program $ExeSource $ExeTarget
if ($FrpcSource) {
    Copy-Program $FrpcSource $FrpcTarget
} elseif (-not (Test-Path -LiteralPath $FrpcTarget -PathType Leaf)) {
    Write-Warning "No frpc.exe at $FrpcTarget yet: tunnels cannot start until it is there (-FrpcPath)."
}

# --- private state
New-PrivateDirectory $DataDir
New-PrivateDirectory $FrpcDir
Write-PrivateFile $TokenTarget $plainToken
Remove-Variable plainToken
if (-not (Test-Path -LiteralPath $DeviceIdTarget -PathType Leaf)) {
    # Empty: the device activates on first start and the assigned id lands here.
    Write-PrivateFile $DeviceIdTarget ''
}
if ($ProxyUrl) {
    Write-PrivateFile $ProxyTarget $ProxyUrl
} elseif (Test-Path -LiteralPath $ProxyTarget) {
    Remove-Item -LiteralPath $ProxyTarget -Force
}

# --- the service
$commandLine = @(
    (Format-Argument $ExeTarget),
    '-device-token-file', (Format-Argument $TokenTarget),
    '-device-id-file', (Format-Argument $DeviceIdTarget),
    '-frpc-path', (Format-Argument $FrpcTarget)
)
if ($ControlApiUrl) { $commandLine += @('-control-api-url', (Format-Argument $ControlApiUrl)) }
if ($ProxyUrl) { $commandLine += @('-proxy-url-file', (Format-Argument $ProxyTarget)) }
$binaryPath = $commandLine -join ' '

if ($service) {
    # Windows PowerShell 5.1 has no Set-Service -BinaryPathName, and passing quoted
    # values through sc.exe config is unreliable: change the service through WMI.
    $wmiService = Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'"
    $result = Invoke-CimMethod -InputObject $wmiService -MethodName Change -Arguments @{
        DisplayName = $DisplayName
        PathName    = $binaryPath
        StartMode   = 'Automatic'
    }
    if ($result.ReturnValue -ne 0) { throw "Updating service $ServiceName failed (Win32_Service.Change: $($result.ReturnValue))" }
    Write-Host "Updated service $ServiceName"
} else {
    New-Service -Name $ServiceName -DisplayName $DisplayName -BinaryPathName $binaryPath `
        -StartupType Automatic -Description 'Connects this computer to the Tavrin service and runs its tunnels.' | Out-Null
    Write-Host "Registered service $ServiceName"
}

# Restart after a crash, and also after the agent stops itself with an error
# (failureflag), e.g. when its tunnel clients cannot start.
& sc.exe failure $ServiceName reset= 86400 actions= restart/5000/restart/5000/restart/30000 | Out-Null
if ($LASTEXITCODE -ne 0) { throw "sc.exe failure $ServiceName failed ($LASTEXITCODE)" }
& sc.exe failureflag $ServiceName 1 | Out-Null
if ($LASTEXITCODE -ne 0) { throw "sc.exe failureflag $ServiceName failed ($LASTEXITCODE)" }

Start-Service -Name $ServiceName
(Get-Service -Name $ServiceName).WaitForStatus('Running', [TimeSpan]::FromSeconds(30))
Write-Host "$ServiceName is running. State and log: $DataDir (tavrin-agent.log)"
